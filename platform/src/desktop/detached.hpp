#pragma once

// Starting a desktop helper program that outlives the call: in a session of its own, with only the
// desktop session's variables of this process's environment.

#include <string>
#include <vector>

namespace tolvet::platform {

// The helper's environment: PATH ("/usr/bin:/bin" unless `also` names PATH, then this process's
// own), the desktop session's variables (HOME, DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, D-Bus, XDG
// folders, LANG, LC_ALL) and the names in `also`, each only when set.
std::vector<std::string> helper_env(const std::vector<const char*>& also = {});

// Starts `args` (args[0] a full path) detached: in a new session, reparented away from this process
// so it needs no reaping, with exactly `env`. Answers once the program has been executed, or throws
// std::system_error with the error that kept it from starting.
void start_detached(const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace tolvet::platform
