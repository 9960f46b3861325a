#pragma once

// Backup archives (".wendle": a ZIP file led by a manifest), the staged restore applied at the next
// start, and the replacement of a damaged database by the newest sound daily copy.

#include "base/json.hpp"
#include "base/paths.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet {

// The manifest of an archive, its first entry "manifest.json".
struct BackupInfo {
  std::string format;
  std::uint32_t version = 0;
  std::string created_at;
  std::string app_version;
  std::vector<std::string> villages;
  std::uint64_t agents = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // the archive's size when read; 0 inside the archive
  bool workspaces = true;
  // What an export left out, one line each: files that went away or were replaced (by a link, a
  // folder) between its listing and its reading. Never part of the archive's manifest.
  std::vector<std::string> skipped;
  bool operator==(const BackupInfo&) const = default;
};

namespace backup {

inline constexpr std::string_view kFormat = "wendle-backup";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::string_view kAppVersion = "0.2.8";
// The trees of the data home an archive carries, in archive order.
inline constexpr std::string_view kTrees[] = {"attachments", "workspaces", "kept", "saves"};

// The manifest as the requests answer it, `bytes` included, and `skipped` when an export left
// anything out.
Json info_json(const BackupInfo& info);

// The manifest as pretty-printed JSON (two-space indentation, members in declaration order).
std::string manifest_json(const BackupInfo& info);
// Reads manifest text: required members must be present, every member of the right type; unknown
// members are ignored. Throws `Error` naming the member at fault (without the archive sentence).
BackupInfo parse_manifest(std::string_view text);
// The checked manifest of an archive, with `bytes` set to the archive's size. Refuses files that
// are no archive of ours ("that isn't a Wendle backup") and newer formats ("that backup is from a
// newer Wendle; update Wendle first").
BackupInfo read_manifest(const std::filesystem::path& archive);

// The settings file's text without API keys and without the `cloud` table; empty when the file is
// missing or not TOML. Never fails.
std::string public_settings(const std::filesystem::path& settings);

// Adds (text relative to `home` with "/" between components, full path) for every regular file
// under `folder`, depth first in listing order. Links and special files are skipped; a missing
// folder adds nothing.
void files_under(const std::filesystem::path& home, const std::filesystem::path& folder,
                 std::vector<std::pair<std::string, std::filesystem::path>>& out);

// Local time as "%Y%m%d-%H%M%S", for temporary and safety file names.
std::string stamp();

// Whether a file name is a database copy still being written ("<name>.part-<pid>", or its
// "-journal"); a killed copy leaves one behind.
bool is_copy_part(std::string_view name);
// Removes what killed copies, saves and exports left in the data home: the export's database copies
// (".export-…sqlite"), the part files of daily copies, saves and archives, the empty archives an
// earlier version claimed before writing, and cloud backup's and restore's temporary archives; and
// the part files of killed exports wherever they were written, by the records the exports kept in
// the data home. Run at start-up, when no copy of this data home is being written.
void remove_leftovers(const Paths& paths);
// Removes an export's part file and libzip's temporary files beside it ("<part>.XXXXXX").
void remove_export_parts(const std::filesystem::path& part);
// The ending of the record an export keeps in the data home of where its part file is
// (".export-…" followed by it) while it writes; `remove_leftovers` removes the part it names.
inline constexpr std::string_view kPartRecordSuffix = ".part-at";

// What an export needs from the running engine: a consistent copy of the database and the census
// for the manifest. Each is called once, and takes the database lock itself.
struct ExportSource {
  std::filesystem::path home;
  std::filesystem::path settings;
  std::function<void(const std::filesystem::path&)> copy_database;
  std::function<std::vector<std::string>()> villages;
  std::function<std::uint64_t()> agents;
  // Called, when set, once the files are listed and before any of them is read.
  std::function<void()> listed;
};
// Writing the archive: `export_archive` in backup/export.hpp.

// Bounds on what unpacking an archive may write.
struct UnpackLimits {
  std::uint64_t entry_bytes = 0xFFFFFFFFull;       // one entry (archives are written without ZIP64)
  std::uint64_t total_bytes = 64ull << 30;         // all entries together
  std::uint64_t entries = 1'000'000;               // number of entries
  // The bytes free for the staging folder; none when unknown. Default: the file system's answer.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space{};
};
// Unpacks the entries a restore uses ("manifest.json", "settings.toml", "tolvet.sqlite" and
// everything under "files/") into `staging`, refusing unsafe names and oversized content.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                    const UnpackLimits& limits = {});
// Checks that an unpacked database holds at least one settlement.
void check_staged_database(const std::filesystem::path& database);
// The staging folder and the folder of a staged restore.
std::filesystem::path pending_dir(const std::filesystem::path& home);
std::filesystem::path staging_dir(const std::filesystem::path& home);

// Moves `path` into `folder` under its own name, or its name with ".1", ".2", ... when taken.
// A missing path is left alone.
void move_aside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Applies a staged restore at start-up: the current database and trees move into
// "backups/replaced-<stamp>", the staged ones take their place, and the staged public settings are
// written into the current settings file (keeping this computer's sandbox mode and provider
// addresses). True when one was applied. An interrupted run resumes with the same folder.
bool apply_staged_restore(const Paths& paths);

// Replaces a damaged database with the newest daily copy that passes "PRAGMA quick_check", keeping
// the damaged file (and its "-wal" and "-shm") as "backups/damaged-<stamp>.sqlite". Answers the
// copy's file name, or nothing (changing nothing) when no copy is sound.
std::optional<std::string> recover_damaged_db(const Paths& paths);

}  // namespace backup
}  // namespace tolvet
