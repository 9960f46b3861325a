#pragma once

// Whether something is mounted at a place, and how many mounts lie in a folder, as this process's
// mount namespace sees them.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline bool mounted_at(const std::filesystem::path& point) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, at;
    fields >> id >> parent >> device >> root >> at;
    if (at == point.native()) return true;
  }
  return false;
}

// The mount points in this process's namespace that lie in `under`.
inline int mounts_in(const std::filesystem::path& under) {
  std::ifstream mounts("/proc/self/mountinfo");
  int n = 0;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, at;
    fields >> id >> parent >> device >> root >> at;
    if (std::filesystem::path(at).parent_path() == under) ++n;
  }
  return n;
}
