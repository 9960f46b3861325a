#pragma once

#include <filesystem>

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
};

// True when `p` lies below `root` (not `root` itself), compared component by component; both are
// expected in canonical form, so "/w/1-bob" never contains "/w/1-bobby/x".
bool lies_below(const std::filesystem::path& p, const std::filesystem::path& root);

}  // namespace tolvet
