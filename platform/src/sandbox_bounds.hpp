#pragma once

// Bounds on what one confined command may take of the computer: how many processes it runs at once
// and how much memory each of them may hold.

#include "spawn.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvet::platform {

// Processes running at once in one confined command, everything it started included.
inline constexpr unsigned kMaxProcesses = 256;
// Data memory (heap and private writable mappings) of each of its processes.
inline constexpr std::uint64_t kMaxMemory = 2ull << 30;

// Sets the bounds inside the sandbox; a full path, never the first one on PATH.
inline constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The argument vector that runs `argv` with both bounds set. It runs inside the sandbox's own user
// namespace, where the kernel counts the processes of the sandbox alone, so the rest of the user's
// processes neither count against the bound nor are bound by it.
std::vector<std::string> bounded(const std::vector<std::string>& argv);

// A pids control group that holds one run. The kernel never applies the process bound to root, so a
// run as root is held to it by the group instead.
class PidsGroup {
 public:
  // A new group bounded to `max` processes under the first writable pids hierarchy (cgroup v2, else
  // the v1 pids hierarchy); none when no hierarchy takes one. Empty groups of finished runs (of this
  // program or of ended ones) are removed first.
  static std::unique_ptr<PidsGroup> make(unsigned max);
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;
  // Removes the group when its processes are gone (else the next `make` does).
  ~PidsGroup();

  // The group's process list, open for writing: a child writes "0" to it to join the group.
  int procs() const { return procs_.get(); }

 private:
  PidsGroup(std::filesystem::path dir, Fd procs) : dir_(std::move(dir)), procs_(std::move(procs)) {}
  std::filesystem::path dir_;
  Fd procs_;
};

}  // namespace tolvet::platform
