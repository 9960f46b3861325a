#pragma once

// A folder beside the test program, removed with its contents at the end. Made there, not in /tmp,
// so that the sandbox's private /tmp does not hide it by accident: what hides it must be the rule
// under test. Where the test program lies in such a folder itself (a build under /tmp), a test whose
// run must see the folder as it is has it made in a folder of the machine's outside those
// (`test_folders_place`), where this account may write one.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace tolvet::testing {

// Whether `p` lies in a folder a run is given a private one of in its place.
inline bool in_a_runs_private_folder(const std::filesystem::path& p) {
  std::error_code ec;
  const std::filesystem::path at = std::filesystem::weakly_canonical(p, ec);
  for (const char* f : {"/tmp", "/var/tmp", "/dev/shm", "/run"}) {
    const std::filesystem::path folder = std::filesystem::weakly_canonical(f, ec);
    const auto rel = at.lexically_relative(folder);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

// Where a test's folders go that a run must see as they are: beside the test program, or, where a run
// would see a private folder of its own there, in the first of a few of the machine's folders this
// account may write (root's), else beside the program still (`seen_as_they_are` says which).
inline const std::filesystem::path& test_folders_place() {
  static const std::filesystem::path place = [] {
    const std::filesystem::path here = std::filesystem::current_path();
    if (!in_a_runs_private_folder(here)) return here;
    for (const char* other : {"/var/lib", "/srv", "/opt", "/mnt"}) {
      std::error_code ec;
      if (std::filesystem::is_directory(other, ec) && ::access(other, W_OK) == 0 && !in_a_runs_private_folder(other))
        return std::filesystem::path(other);
    }
    return here;
  }();
  return place;
}

// Whether the folders made at `test_folders_place` are seen by a run as they are.
inline bool seen_as_they_are() { return !in_a_runs_private_folder(test_folders_place()); }

struct BesideFolder {
  std::filesystem::path path;
  // `stem` starts the folder's name, followed by this process's id and a random number; made in
  // `where`.
  explicit BesideFolder(std::string_view stem, const std::filesystem::path& where = std::filesystem::current_path()) {
    static std::mt19937_64 rng{std::random_device{}()};
    path = where /
           (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000));
    std::filesystem::create_directories(path);
  }
  ~BesideFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BesideFolder(const BesideFolder&) = delete;
  BesideFolder& operator=(const BesideFolder&) = delete;
};

// Writes `text` to `p`, making the folders above it.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace tolvet::testing
