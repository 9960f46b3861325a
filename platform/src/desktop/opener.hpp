#pragma once

// Handing a file to the desktop: opening it with the default application, or showing it in the
// file manager. Both start a helper program in its own session and do not wait for it.

#include <filesystem>
#include <string>

namespace tolvet::platform {

// Opens the file with the desktop's default application ("/usr/bin/gio open"). Throws
// std::system_error when the helper cannot be started.
void open_with_default_app(const std::filesystem::path& file);

// Shows the file selected in the file manager (the FileManager1 D-Bus call through
// "/usr/bin/gdbus"). Throws std::system_error when the helper cannot be started.
void reveal_in_file_manager(const std::filesystem::path& file);

// Opens a web address in the user's browser ("/usr/bin/gio open", else "/usr/bin/xdg-open"), the
// address as the one argument. Without a display (neither DISPLAY nor WAYLAND_DISPLAY set) nothing
// is opened. Answers whether a helper was started; never throws.
bool open_address(const std::string& address);

// A file URI for an absolute path: every byte other than ASCII letters, digits, "-", ".", "_",
// "~" and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& file);

}  // namespace tolvet::platform
