#pragma once

// Which open files of this process another process holds too: for checking that nothing of the
// program reaches the processes it starts. Two descriptors are the same open file when the kernel
// says so (kcmp); where it cannot be asked, when both name the same socket or pipe.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvet::testing {

// The descriptors of process `pid` ("self" for this one) with what each names ("socket:[12]",
// "pipe:[34]", a path).
inline std::map<int, std::string> descriptors_of(const std::string& pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    char target[256] = {};
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n > 0) out[std::stoi(entry.path().filename().string())] = std::string(target, static_cast<std::size_t>(n));
  }
  return out;
}

// The descriptors of child `pid` above the standard three that are an open file of this process,
// each as "{child's descriptor} {what it names}", leaving out the files this process already held in
// `before` (what it inherited when it started, say).
inline std::vector<std::string> shared_with_child(pid_t pid, const std::map<int, std::string>& before = {}) {
  std::vector<std::string> out;
  const auto ours = descriptors_of("self");
  for (const auto& [theirs, name] : descriptors_of(std::to_string(pid))) {
    if (theirs <= 2) continue;
    for (const auto& [mine, my_name] : ours) {
      if (auto was = before.find(mine); was != before.end() && was->second == my_name) continue;
      const long same = ::syscall(SYS_kcmp, ::getpid(), pid, KCMP_FILE, mine, theirs);
      const bool unique = name.starts_with("socket:[") || name.starts_with("pipe:[");
      if (same == 0 || (same < 0 && unique && name == my_name)) {
        out.push_back(std::to_string(theirs) + " " + name);
        break;
      }
    }
  }
  return out;
}

}  // namespace tolvet::testing
