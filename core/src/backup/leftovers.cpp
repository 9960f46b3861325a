// Temporary files that a killed copy, save or export leaves behind, and their removal.
#include "backup/backup.hpp"
#include "files/stream.hpp"

#include "store/db.hpp"

#include "files/entries.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace tolvet::backup {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes the regular files of `dir` (never links or folders) that `pick` chooses.
template <class Pick>
void remove_files(const fs::path& dir, Pick pick) {
  const auto chosen = [&pick](const fs::directory_entry& e) {
    std::error_code ec;
    return fs::is_regular_file(e.symlink_status(ec)) && !ec && pick(e);
  };
  std::error_code ec;
  for (const auto& p : platform::entries(dir, chosen)) fs::remove(p, ec);
}

void remove_matching(const fs::path& dir, bool (*matches)(std::string_view)) {
  remove_files(dir, [matches](const fs::directory_entry& e) { return matches(e.path().filename().string()); });
}

bool is_export_copy(std::string_view name) {
  if (!name.starts_with(".export-")) return false;
  if (name.ends_with("-journal")) name.remove_suffix(8);
  return name.ends_with(".sqlite");
}

// "<name>.wendle-part", or libzip's "<name>.wendle-part.XXXXXX" beside it: an archive being written.
bool is_archive_part(std::string_view name) {
  constexpr std::string_view part = ".wendle-part";
  if (name.ends_with(part)) return name.size() > part.size();
  if (name.size() < part.size() + 8) return false;
  const std::size_t at = name.size() - 7 - part.size();
  return at > 0 && name.substr(at, part.size()) == part && name[at + part.size()] == '.';
}

// A cloud backup's or cloud restore's temporary archive (".cloud-backup-<pid>-<n>.wendle"), whole or in part.
bool is_cloud_temporary(std::string_view name) {
  if (name.starts_with(".cloud-backup-"))
    name.remove_prefix(14);
  else if (name.starts_with(".cloud-restore-"))
    name.remove_prefix(15);
  else
    return false;
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view rest = name.substr(dot);
  if (rest != ".wendle" && !is_archive_part("x" + std::string(rest))) return false;
  const std::string_view id = name.substr(0, dot);
  auto dash = id.find('-');
  return dash != std::string_view::npos && all_digits(id.substr(0, dash)) && all_digits(id.substr(dash + 1));
}

// An empty ".wendle" file: the name an earlier version claimed before writing, never a backup.
bool is_claimed_archive(const fs::directory_entry& e) {
  std::error_code ec;
  return e.path().extension() == ".wendle" && fs::file_size(e.path(), ec) == 0 && !ec;
}

bool is_part_record(std::string_view name) {
  return name.starts_with(".export-") && name.ends_with(kPartRecordSuffix) &&
         name.size() > 8 + kPartRecordSuffix.size();
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}

// The part file a killed export recorded, with libzip's temporaries beside it. Only a record read
// whole is followed: an absolute part path that ends in ".wendle-part" and is not the export's
// destination itself (a finished export is never touched).
void remove_recorded_part(const fs::path& record) {
  platform::InFile in(record);
  std::string text(64 * 1024 + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > 64 * 1024) return;
  const auto nul = text.find('\0');
  if (nul == std::string::npos) return;
  const fs::path part = text.substr(0, nul);
  const fs::path destination = text.substr(nul + 1);
  if (!part.is_absolute() || destination.empty() || part == destination || !part.native().ends_with(".wendle-part") ||
      part.filename() == ".wendle-part")
    return;
  if (is_regular(part)) {
    std::error_code ec;
    fs::remove(part, ec);
  }
  const std::string prefix = part.filename().string() + ".";
  remove_files(part.parent_path(), [&prefix](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    return name.size() == prefix.size() + 6 && name.starts_with(prefix);
  });
}

}  // namespace

bool is_copy_part(std::string_view name) {
  if (name.ends_with("-journal")) name.remove_suffix(8);
  auto at = name.rfind(".part-");
  return at != std::string_view::npos && at > 0 && all_digits(name.substr(at + 6));
}

// Besides the database copies and part files, removes the part files of archives in backups/
// ("<name>.wendle-part" and libzip's "<name>.wendle-part.XXXXXX") with the empty archives that
// earlier versions claimed there before writing, and the cloud backup's and cloud restore's
// archives and their part files in the data home.
void remove_leftovers(const Paths& paths) {
  // The parts that killed exports recorded go first, their records with the data home's leftovers.
  for (const fs::path& record : platform::entries(paths.home, [](const fs::directory_entry& e) {
         return is_part_record(e.path().filename().string()) && is_regular(e.path());
       }))
    remove_recorded_part(record);
  remove_files(paths.home, [](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    return is_export_copy(name) || is_cloud_temporary(name) || is_part_record(name);
  });
  remove_files(backups_dir(paths.database), [](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    return is_copy_part(name) || is_archive_part(name) || is_claimed_archive(e);
  });
  remove_matching(paths.saves, is_copy_part);
}

void remove_export_parts(const fs::path& part) {
  // libzip writes through "<part>.XXXXXX" before it renames onto the part file.
  const std::string prefix = part.filename().string() + ".";
  std::error_code ec;
  fs::remove(part, ec);
  remove_files(part.has_parent_path() ? part.parent_path() : fs::path("."), [&prefix](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    return name.size() == prefix.size() + 6 && name.starts_with(prefix);
  });
}

}  // namespace tolvet::backup
