#pragma once

// Bounds on what one confined command may take of the computer: how many processes it runs at once
// and how much memory it holds.
//
// Where each bound holds:
// - a control group of the run's own (made where this user may make one: as root, under cgroup v2's
//   root or the v1 pids and memory hierarchies) holds the processes and the memory of the whole
//   command;
// - else, for an ordinary user whose session has a systemd user manager with the memory controller
//   delegated, a transient scope (`systemd-run --user --scope`) does the same;
// - else the kernel's per-process limits: the process count in the sandbox's own user namespace, and
//   the data memory of each process.
// The per-process limits are set in every case: an allocation past the bound then fails at once
// with the program's own error instead of ending in the kernel's out-of-memory kill.

#include "confine/spawn.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::platform {

inline constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

// A shell command that bounds the commands the shell runs next to `kMaxProcesses` processes. It runs
// inside the sandbox's own user namespace, where the kernel counts the processes of the sandbox
// alone, so the rest of the user's processes neither count against the bound nor are bound by it.
// dash and its kin name the bound -p, bash -u; where the shell takes neither, it says so in a line
// beginning `kProcessesUnbounded` and fails.
std::string processes_bounded();
inline constexpr std::string_view kProcessesUnbounded = "the sandbox's shell cannot bound";

// The control groups that hold one run: a pids group bounded to `max` processes and a memory group
// bounded to `memory` bytes (swap included), one group of cgroup v2 or one of each v1 hierarchy.
class RunGroup {
 public:
  // The groups this user can make under the first hierarchy that takes them (cgroup v2's root when
  // it hands the controllers to its children, else the v1 pids and memory hierarchies); none when
  // no hierarchy takes either. Empty groups of finished runs (of this program or of ended ones) are
  // removed first.
  static std::unique_ptr<RunGroup> make(unsigned max, std::uint64_t memory);
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;
  // Removes the groups once their processes are gone, waiting a moment for those on their way out
  // (else the next `make` does).
  ~RunGroup();

  // The groups' process lists, open for writing: a child writes "0" to each to join them.
  std::vector<int> procs() const;
  // Whether a group holds the processes, and the memory.
  bool holds_processes() const { return pids_; }
  bool holds_memory() const { return memory_; }
  // Whether the memory bound has ended a process of the run so far.
  bool memory_met() const;

 private:
  struct Part {
    std::filesystem::path dir;
    Fd procs;
  };
  RunGroup() = default;
  std::vector<Part> parts_;
  // The file that counts the run's out-of-memory kills: v2's memory.events, v1's memory.oom_control.
  std::filesystem::path oom_counter_;
  bool pids_ = false, memory_ = false;
};

// A systemd user scope for ordinary users, where their user manager can hold a command's memory.
// Whether one can be had is found out once per program (a scope for /bin/true).
bool user_scope_available();
// The name of a new user scope for one run, "tolvet-sandbox-<pid>-<n>.scope": a run's control
// groups and scopes are named alike.
std::string new_scope_unit();
// The prefix that starts the rest of the argument vector in a new user scope bounded to `max`
// processes and `memory` bytes, named `unit`.
std::vector<std::string> user_scope_prefix(const std::string& unit, unsigned max, std::uint64_t memory);
// The variables systemd-run needs to reach the user manager (taken from this program's own).
std::vector<std::string> user_scope_env();
// The out-of-memory kill count file of the scope `unit` that process `pid` belongs to, once the
// process is in it; none before.
std::optional<std::filesystem::path> scope_oom_counter(pid_t pid, const std::string& unit);
// The number of out-of-memory kills a counter file reports (its "oom_kill" entry), 0 when unreadable.
std::uint64_t oom_kills(const std::filesystem::path& counter);
// The same from an open counter file, read from its start.
std::uint64_t oom_kills(int fd);

}  // namespace tolvet::platform
