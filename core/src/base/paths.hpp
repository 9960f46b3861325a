#pragma once

#include <filesystem>
#include <optional>

namespace tolvet {

// The data home and the paths derived from it.
struct Paths {
  std::filesystem::path home;
  std::filesystem::path database;    // home/"tolvet.sqlite"
  std::filesystem::path settings;    // home/"settings.toml"
  std::filesystem::path workspaces;  // home/"workspaces"
  std::filesystem::path saves;       // home/"saves"

  // Finds the data home on this machine (see platform::data_home) and prepares it with `at`.
  // Fails with "no data dir" when there is no folder to use.
  static Paths resolve();

  // Builds the record for `home`: creates `workspaces` and `saves` (and so the home), sets the home
  // to 0700 and the database files that exist to 0600. Fails with the file-system error of the first
  // folder that cannot be created.
  static Paths at(const std::filesystem::path& home);

  // The folder of attached files: the home's real path, then "attachments" (the folder's own name
  // unresolved, so a folder that links out of the home holds nothing that counts as inside).
  std::filesystem::path attachments_root() const;
};

// True when `p` lies below `root` (not `root` itself), compared component by component; both are
// expected in canonical form, so "/w/1-bob" never contains "/w/1-bobby/x".
bool lies_below(const std::filesystem::path& p, const std::filesystem::path& root);

// Creates `path` as a new, empty file readable by its owner only (0600 from the start). False when
// it already exists; other failures throw the file-system error.
bool create_private_file(const std::filesystem::path& path);

// The real path of `path` (every link resolved) when it lies strictly below `root`, compared
// component by component; nothing when it does not, or when it cannot be resolved.
std::optional<std::filesystem::path> real_path_inside(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

}  // namespace tolvet
