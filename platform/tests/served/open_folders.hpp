#pragma once

// The folders at or below a folder that this process holds open (a served folder's mount holds one
// descriptor per folder it keeps).

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

inline std::size_t folders_open_in(const std::filesystem::path& top) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::filesystem::path to = std::filesystem::read_symlink(e.path(), ec);
    if (ec) continue;
    const std::string t = to.native(), base = top.native();
    if ((t == base || t.starts_with(base + "/")) && std::filesystem::is_directory(to, ec)) ++n;
  }
  return n;
}
