#pragma once

// Opening a terminal window that runs one shell command.

#include <string>

namespace tolvet::platform {

// Opens a terminal window ("x-terminal-emulator", the first found on PATH) that runs `command`
// through "sh -c", the command as one argument, and does not wait for it. The terminal gets the
// desktop session's variables, PATH, USER, LOGNAME and SHELL, nothing else of this process's
// environment. Throws std::system_error when no terminal can be started.
void open_terminal(const std::string& command);

}  // namespace tolvet::platform
