#pragma once

// The window onto the background service: when the service's unit is installed, the window shows
// the web interface the service serves on loopback instead of running a second engine. These
// helpers wait for the service's port, check that it serves the interface, install the unit again
// for this copy of the program when it does not, and make a page of a message when all that fails.
// None of them throws; every failure becomes an answer.

#include "base/paths.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::app {

// The message shown when the repair did not bring the service up.
inline constexpr std::string_view kServiceMovedMessage =
    "Wendle's background service was set up for a copy of Wendle that isn't in Applications any more. "
    "Keep Wendle in a folder it stays in (not a temporary folder or an AppImage), then open it from there.";
inline constexpr std::string_view kServiceSilent = "the background service didn't answer; opening the village here";

// The waits of the helpers; tests shorten them and count instead of sleeping.
struct ServiceWaits {
  int attempts = 75;                                // connection attempts of one `service_port`
  std::chrono::milliseconds retry{200};             // after each failed attempt
  std::chrono::milliseconds read_timeout{3000};     // of the probe
  int repair_passes = 50;
  std::chrono::milliseconds repair_wait{200};       // at the start of each pass
  std::function<void(std::chrono::milliseconds)> sleep;  // default: the thread sleeps
  // Past this point every wait stops early (the start-up's one deadline). None: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

struct PortProbe {
  bool accepted = false;
  std::uint16_t port = 7777;
};

// The bridge port of the data home's settings (`phone.port`); 7777 when they cannot be loaded.
std::uint16_t settings_port(const Paths& paths);

// Connects to 127.0.0.1 on the settings' port up to `attempts` times, waiting `retry` after each
// refusal, never past the deadline; whether one connection was accepted, and the port.
PortProbe service_port(const Paths& paths, const ServiceWaits& waits = {});

// Whether the port answers "GET /" with a 200 status line: one read of at most 16 bytes within
// `read_timeout`, valid UTF-8, at least 12 bytes, "HTTP/1.1" or "HTTP/1.0" then " 200".
bool serves_ui(std::uint16_t port, std::chrono::milliseconds read_timeout = std::chrono::seconds(3));

// The folders a program runs from only for a while: /tmp, /var/tmp, /dev/shm and TMPDIR.
std::vector<std::filesystem::path> temporary_folders();

// Why this copy of the program may not install the service, or none: a path in one of the
// temporary folders (where an AppImage is mounted too) or an AppImage mount.
std::optional<std::string> repair_refusal(const std::filesystem::path& exe,
                                          const std::vector<std::filesystem::path>& temporary = temporary_folders());

// What a repair needs beside the data paths; tests replace the running program and the install.
struct RepairParts {
  std::function<std::optional<std::filesystem::path>()> exe;  // default: /proc/self/exe
  std::function<std::vector<std::filesystem::path>()> temporary;  // default: `temporary_folders`
  std::function<std::filesystem::path()> ui_dir;               // default: the bridge's folder
  // Installs the unit for the program, folder and data home; throws on failure (default: the
  // platform's install, with this process's environment).
  std::function<void(const std::filesystem::path&, const std::filesystem::path&,
                     const std::optional<std::filesystem::path>&)>
      install;
};

// Installs the unit again for the running copy and waits for it to serve the interface: its port,
// or none when this copy may not install it, the install failed, or it never served.
std::optional<std::uint16_t> repair_service(const Paths& paths, const ServiceWaits& waits = {},
                                            RepairParts parts = {});

// The service's side of the window's start-up; tests replace each part.
struct ServiceStart {
  std::function<bool()> installed;  // default: the unit file exists
  std::function<void()> kickstart;  // default: `systemctl --user start`, else enable again
  ServiceWaits waits;
  RepairParts repair;
  // One limit for the whole of it, past which every wait stops.
  std::chrono::milliseconds limit{30000};
};

// Where the window goes when the service's unit is installed: the kick-started service's address
// when it serves the interface, else the address of a repaired one, else the message page. None
// when the port never accepted: the window then opens the village itself.
std::optional<std::string> service_window_target(const Paths& paths, ServiceStart start = {});

// A data URL of a plain page holding the message ("%", "#", space and "'" encoded, in that order).
std::string message_page(std::string_view message);

}  // namespace tolvet::app
