#pragma once

// Whether something is mounted at a place, as this process's mount namespace sees it.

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
