/*
 * Finds out what the window should load when the background service is installed.
 * `service_window_target` starts the service, waits for its port and probes it with a small HTTP
 * request; if the interface doesn't answer there, `repair_service` installs the unit for this copy
 * and probes again. The `ServiceWaits` handed down carry one deadline through these steps, so the
 * nested retry loops share a single time budget.
 */
#include "service_window.hpp"

#include "base/utf8.hpp"
#include "bridge/assets.hpp"
#include "settings/settings.hpp"
#include "startup.hpp"
#include "desktop/user_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace tolvet::app {

namespace {

// The blank line ends the request; without it a server would go on waiting for headers and the
// probe would time out.
constexpr std::string_view kProbe = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

// A TCP socket connected to 127.0.0.1 on `port`, or -1.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void wait(const ServiceWaits& w, std::chrono::milliseconds d) {
  if (w.sleep)
    w.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

bool past(const ServiceWaits& w) { return w.deadline && w.now() >= *w.deadline; }

// `d`, or what is left until the deadline when that is shorter.
std::chrono::milliseconds within(const ServiceWaits& w, std::chrono::milliseconds d) {
  if (!w.deadline) return d;
  // Rounded up so that less than a millisecond still sleeps: 0.4 ms left gives 1 ms, not 0. A
  // deadline already past gives a negative rest, which the clamp makes 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - w.now());
  return std::clamp(left, std::chrono::milliseconds(0), d);
}

// The probe's read time-out, cut to the time left (a probe still gets a moment).
std::chrono::milliseconds read_time(const ServiceWaits& w) {
  // A zero `SO_RCVTIMEO` means no time-out at all, so a spent deadline must not pass 0 on to
  // `serves_ui`.
  return std::max(within(w, w.read_timeout), std::chrono::milliseconds(1));
}

bool starts_with_dir(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  // The added slash keeps the match to whole folder names: "/tmp/" matches "/tmp/wendle" but not
  // "/tmpfiles/wendle".
  std::string d = dir.back() == '/' ? dir : dir + "/";
  return path.starts_with(d);
}

}  // namespace

std::uint16_t settings_port(const Paths& paths) {
  try {
    return Settings::load_or_init(paths.settings).phone.port;
  } catch (const std::exception&) {
    return 7777;
  }
}

PortProbe service_port(const Paths& paths, const ServiceWaits& waits) {
  const std::uint16_t port = settings_port(paths);
  // The deadline is looked at only after a failed attempt, so even a spent one allows one
  // connection. With the defaults, 75 refusals 200 ms apart take about 15 s.
  for (int i = 0; i < waits.attempts; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return {true, port};
    }
    if (past(waits)) break;
    wait(waits, within(waits, waits.retry));
  }
  return {false, port};
}

bool serves_ui(std::uint16_t port, std::chrono::milliseconds read_timeout) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < kProbe.size()) {
    // `MSG_NOSIGNAL` turns a closed peer into an error return, where SIGPIPE could end the
    // program.
    ssize_t w = ::send(fd, kProbe.data() + sent, kProbe.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(w);
  }
  char buf[16];
  ssize_t got;
  do {
    got = ::recv(fd, buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  // The version takes 8 bytes and " 200" takes 4. A first read that brings fewer than 12 fails the
  // probe, as does a redirect such as " 302".
  if (got < 12) return false;
  std::string_view head(buf, static_cast<std::size_t>(got));
  if (!utf8::valid(head)) return false;
  return (head.substr(0, 8) == "HTTP/1.1" || head.substr(0, 8) == "HTTP/1.0") && head.substr(8, 4) == " 200";
}

std::vector<fs::path> temporary_folders() {
  std::vector<fs::path> temporary = {"/tmp", "/var/tmp", "/dev/shm"};
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') temporary.emplace_back(t);
  return temporary;
}

std::optional<std::string> repair_refusal(const fs::path& exe, const std::vector<fs::path>& temporary) {
  const std::string p = exe.string();
  for (const auto& dir : temporary)
    if (starts_with_dir(p, dir.string())) return "the program runs from a temporary folder (" + dir.string() + ")";
  // An AppImage runs from a mount named ".mount_…" that is gone once it ends.
  if (p.find("/.mount_") != std::string::npos || std::getenv("APPIMAGE") != nullptr)
    return "the program runs from an AppImage mount";
  return std::nullopt;
}

std::optional<std::uint16_t> repair_service(const Paths& paths, const ServiceWaits& waits, RepairParts parts) {
  std::optional<fs::path> exe;
  if (parts.exe) {
    exe = parts.exe();
  } else {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) exe = p;
  }
  // Refusing comes before anything is installed, as a unit that points into a passing folder would
  // break once the folder goes.
  if (!exe || repair_refusal(*exe, parts.temporary ? parts.temporary() : temporary_folders())) return std::nullopt;

  platform::service::DefaultPaths found;
  try {
    found = platform::service::default_paths(*exe, parts.ui_dir ? parts.ui_dir() : bridge::default_ui_dir());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(found.ui_dir / "index.html", ec)) return std::nullopt;

  std::optional<fs::path> data_home;
  if (const char* home = std::getenv("TOLVET_HOME")) data_home = fs::path(home);
  try {
    if (parts.install)
      parts.install(found.program, found.ui_dir, data_home);
    else
      platform::service::install(platform::service::unit_for(found.program, found.ui_dir, data_home));
  } catch (const std::exception&) {
    return std::nullopt;
  }

  // Each pass calls `service_port`, itself a retry loop, so without a deadline 50 passes of some
  // 15 s could take over 12 minutes. The port is read from the settings anew in each pass.
  for (int pass = 0; pass < waits.repair_passes && !past(waits); ++pass) {
    wait(waits, within(waits, waits.repair_wait));
    PortProbe probe = service_port(paths, waits);
    if (probe.accepted && serves_ui(probe.port, read_time(waits)))
      return probe.port;
  }
  return std::nullopt;
}

std::optional<std::string> service_window_target(const Paths& paths, ServiceStart start) {
  ServiceWaits& waits = start.waits;
  // Replaces a deadline the caller set, and must come before the first wait.
  waits.deadline = waits.now() + start.limit;
  // A failed start decides nothing: the service may be running already, and the port will tell.
  try {
    if (start.kickstart)
      start.kickstart();
    else
      platform::service::kickstart();
  } catch (const std::exception&) {
  }
  PortProbe probe = service_port(paths, waits);
  if (!probe.accepted) return std::nullopt;
  if (serves_ui(probe.port, read_time(waits))) return service_address(probe.port);
  if (auto port = repair_service(paths, waits, start.repair)) return service_address(*port);
  return message_page(kServiceMovedMessage);
}

std::string message_page(std::string_view message) {
  std::string text;
  // One pass over the input, so a "%" just written is not encoded again: "50% #1" becomes
  // "50%25%20%231". A bare "#" would start the URL's fragment and cut the page off there.
  for (char c : message) {
    switch (c) {
      case '%': text += "%25"; break;
      case '#': text += "%23"; break;
      case ' ': text += "%20"; break;
      case '\'': text += "%27"; break;
      default: text.push_back(c);
    }
  }
  return "data:text/html,<body style='background:%23161512;color:%23ddd3bb;font:17px "
         "Georgia;padding:40px;line-height:1.5;max-width:640px'>" +
         text + "</body>";
}

}  // namespace tolvet::app
