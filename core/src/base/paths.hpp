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

}  // namespace tolvet
