/*
 * Hands files and web addresses to the desktop by starting gio, xdg-open or gdbus through
 * start_detached with the reduced helper environment. Files are first turned into percent-encoded
 * URIs. Success means only that the helper was executed; what it does afterwards is not seen here.
 */
#include "desktop/opener.hpp"

#include "desktop/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace tolvet::platform {

std::string file_uri(const std::filesystem::path& file) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned, or c >> 4 could be negative and index before the table. A space
  // (0x20) becomes "%20", and a UTF-8 "é" (C3 A9) becomes "%C3%A9".
  for (unsigned char c : file.string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void open_with_default_app(const std::filesystem::path& file) {
  start_detached({"/usr/bin/gio", "open", file_uri(file)}, helper_env());
}

bool open_address(const std::string& address) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  // An address always starts with its scheme, so it can never be read as an option.
  if (address.empty() || address.front() == '-') return false;
  for (const auto& helper : std::vector<std::vector<std::string>>{{"/usr/bin/gio", "open", address},
                                                                  {"/usr/bin/xdg-open", address}}) {
    if (::access(helper[0].c_str(), X_OK) != 0) continue;
    // A helper that fails to start gives way to the next one. One that starts and then fails by
    // itself still counts as opened.
    try {
      start_detached(helper, helper_env());
      return true;
    } catch (const std::system_error&) {
    }
  }
  return false;
}

void reveal_in_file_manager(const std::filesystem::path& file) {
  // The URI holds no quote or backslash, so it sits safely inside the GVariant text.
  start_detached({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                  "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(file) + "']", ""},
                 helper_env());
}

}  // namespace tolvet::platform
