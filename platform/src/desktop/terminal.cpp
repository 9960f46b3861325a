/*
 * Opens a terminal window running a shell command, using the x-terminal-emulator found on PATH.
 * The command is handed to sh -c as one argument, so the shell interprets it and callers must
 * quote any file names inside it.
 */
#include "desktop/terminal.hpp"

#include "desktop/detached.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tolvet::platform {

namespace {

// The first executable file called `name` in a folder of PATH (empty entries skipped).
std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // "/a::/b" gives "/a", an empty entry and "/b"; after the last colon the rest becomes empty
    // and ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    std::string file = std::string(folder) + "/" + std::string(name);
    std::error_code ec;
    // The error code overload makes an unreadable folder count as no match instead of throwing.
    if (std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0) return file;
  }
  return {};
}

}  // namespace

void open_terminal(const std::string& command) {
  std::string terminal = on_path("x-terminal-emulator");
  if (terminal.empty()) throw std::system_error(ENOENT, std::generic_category(), "x-terminal-emulator");
  start_detached({terminal, "-e", "sh", "-c", command}, helper_env({"PATH", "USER", "LOGNAME", "SHELL"}));
}

}  // namespace tolvet::platform
