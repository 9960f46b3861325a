#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvet::platform {

// The argument vector that keeps this machine from idle sleep for as long as process `pid` lives:
// a logind idle inhibitor (systemd-inhibit) holding a wait on that process.
std::vector<std::string> keep_awake_command(pid_t pid);

// Starts the keep-awake child for process `pid` without waiting for it. The child's output goes
// where this program's goes; its exit is reaped in the background. Nothing when it cannot start
// (no systemd-inhibit on this machine), which callers ignore.
std::optional<pid_t> keep_awake(pid_t pid);

}  // namespace tolvet::platform
