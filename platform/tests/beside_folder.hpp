#pragma once

// A folder beside the test program, removed with its contents at the end. Made there, not in /tmp,
// so that the sandbox's private /tmp does not hide it by accident: what hides it must be the rule
// under test.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace tolvet::testing {

struct BesideFolder {
  std::filesystem::path path;
  // `stem` starts the folder's name, followed by this process's id and a random number.
  explicit BesideFolder(std::string_view stem) {
    static std::mt19937_64 rng{std::random_device{}()};
    path = std::filesystem::current_path() /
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
