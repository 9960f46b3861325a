#include "desktop/user_dirs.hpp"
#include "files/stream.hpp"

#include "desktop/data_home.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tolvet::platform {

namespace {

// The value of `XDG_DOWNLOAD_DIR="..."` in the file, "$HOME/" expanded; only the quoted forms the
// file's own format allows are read.
std::optional<std::filesystem::path> read_entry(const std::filesystem::path& file, const std::filesystem::path& home) {
  InFile in(file);
  std::string line;
  std::optional<std::filesystem::path> found;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key)) continue;
    auto end = line.rfind('"');
    if (end == std::string::npos || end < key.size()) continue;
    std::string value = line.substr(key.size(), end - key.size());
    if (value.starts_with("$HOME/")) found = home / value.substr(6);
    else if (value == "$HOME") found = home;
    else if (value.starts_with("/")) found = std::filesystem::path(value);
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> downloads_dir() {
  auto home = user_home();
  if (!home) return std::nullopt;
  std::filesystem::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
  else config = *home / ".config";
  if (auto entry = read_entry(config / "user-dirs.dirs", *home)) {
    // A folder switched off in the user's settings points at the home folder itself.
    // Compared without a trailing separator: "$HOME/" names the home folder as much as "$HOME".
    auto bare = [](const std::filesystem::path& p) {
      std::string s = p.lexically_normal().string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    };
    if (bare(*entry) != bare(*home)) return entry;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(*home / "Downloads", ec)) return *home / "Downloads";
  return std::nullopt;
}

}  // namespace tolvet::platform
