#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The home folders' own machinery (their hidden entries, a name starting with a dot at any depth,
// their launchers, and a HEAD that makes its folder a repository's own) as a run the human did not
// approve sees it: out of sight in every home folder the run is given, whatever its command spells,
// and never made by it. Programs the person runs outside any sandbox read and run what lies there (a
// repository's hooks and settings, a folder's environment file, a desktop launcher), and it holds
// their logins.
namespace tolvet::sandbox {

// Entries looked at in the folders a run is given, all of them together, before it runs: a
// project with its installed packages (tens of thousands of files) is looked through in some tens
// of milliseconds.
inline constexpr std::size_t kMostMachineryLookedAt = 50000;
// Entries looked at again after it ran, when it may have made many.
inline constexpr std::size_t kMostMachineryLookedAtAfter = 200000;
// The folder of the data home that keeps what runs made of the homes' machinery.
inline constexpr std::string_view kKeptApartFolder = "kept-from-runs";
// How long, and how many runs', of what it keeps are kept: the oldest go first.
inline constexpr std::chrono::hours kKeptApartFor{24 * 7};
inline constexpr std::size_t kMostRunsKeptApart = 64;

// Removes from `kept` (the data home's `kKeptApartFolder`) each run's folder older than
// `kKeptApartFor` at `now`, then the oldest until one more run's leaves `kMostRunsKeptApart` in
// all. A run's folder is named
// after the second it was made ("<seconds>-<random>"); one named otherwise is left alone.
void sweep_kept_apart(const std::filesystem::path& kept, std::chrono::system_clock::time_point now);

// One hidden entry or launcher found, as it was: its place and what it is.
struct MachineryEntry {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t kind = 0;  // the file type bits
  bool operator==(const MachineryEntry&) const = default;
};

struct Machinery {
  // The hidden entries and launchers the folders hold (none looked into: one covers what it holds).
  std::vector<MachineryEntry> found;
  // The folders that could not be looked through whole: more entries than the bound, too deep, or
  // a folder that could not be read.
  std::vector<std::filesystem::path> unsure;
  // With `past_deep`: the folders too deep to look into, each passed over rather than ending the walk.
  std::vector<std::filesystem::path> too_deep;
};

// Whether the entry `name` of the open folder `dir`, there or about to be made, completes what makes
// that folder a repository's own folder to git: a HEAD beside objects and refs. git run in it, or
// in a folder below it without a repository of its own, takes its settings from there, and so the
// programs they name, as a hidden `.git` would give them.
bool arms_a_repository(int dir, std::string_view name);

// Looks through `folders` (existing folders, at their real places) for the home's machinery, by
// descriptors, never through a link, to `most` entries in all: a folder where the bound is met, and
// every one after it, is unsure. A folder too deep to look into makes its given folder unsure, or,
// with `past_deep`, is kept in `too_deep` and the walk goes on.
Machinery find_machinery(const std::vector<std::filesystem::path>& folders, std::size_t most, bool past_deep = false);

// Whether the folders (at their real places) can be looked through whole before a run
// (`kMostMachineryLookedAt`): a run that is not approved sees one that cannot as an empty folder.
bool looked_through(const std::vector<std::filesystem::path>& folders);

// Whether `p` (at its real place) is or lies in a home's machinery: a part of it below one of
// `homes` is a hidden name or a launcher. Nothing of the data home (`data`) is.
bool in_machinery(const std::filesystem::path& p, const std::vector<std::filesystem::path>& homes,
                  const std::vector<std::filesystem::path>& data);

// What a run the human did not approve is given of the homes' machinery. Takes out of `writable`
// each path that is or lies in a home's machinery, and hides (`hidden`) what the given folders of a
// home hold of it: those of `writable` and `read_folder` (a working folder shown read-only). A folder
// too full to look through is taken out of `writable` and hidden whole. Keeps what it found to be
// compared after the run (`made_since`).
class MachineryGuard {
 public:
  MachineryGuard(std::vector<std::filesystem::path>& writable, const std::optional<std::filesystem::path>& read_folder,
                 std::vector<std::filesystem::path>& hidden);

  // Whether the folder (at its real place) is one of a home's that it looked through.
  bool watches(const std::filesystem::path& folder) const;

  // After the run: moves each hidden entry or launcher the run made in the writable folders (one
  // that was not there before, or is now another thing), what it made through a hidden link that
  // led nowhere, and each folder it left too deep to look into (none was before it ran), out of the
  // home into the data home's `kKeptApartFolder`, and says so, one sentence each; a folder too full
  // to look through again is said too.
  std::vector<std::string> made_since() const;

 private:
  std::vector<std::filesystem::path> looked_;   // the given folders of a home looked through
  std::vector<std::filesystem::path> watched_;  // those of them still writable
  Machinery before_;
  std::vector<std::filesystem::path> dangling_;  // hidden links that led nowhere
};

// Takes out of `hidden` each path below a home folder that `hidden` holds whole, where none of
// `given` (what the run is given to see) is, holds or lies in it: the home's own mount covers it
// already, and one of its own would only show its name there (`ls -a ~`).
void drop_covered(std::vector<std::filesystem::path>& hidden, const std::vector<std::filesystem::path>& given);

}  // namespace tolvet::sandbox
