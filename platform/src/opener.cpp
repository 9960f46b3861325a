#include "opener.hpp"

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

namespace {

// What a desktop helper needs to reach the session; nothing else of this process's environment
// (which may hold keys) is passed on.
const char* const kPassed[] = {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                               "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS",
                               "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "LANG", "LC_ALL"};

std::vector<std::string> helper_env() {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (const char* name : kPassed)
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// Starts `argv` (argv[0] a full path) detached: in a new session, reparented away from this process
// so it needs no reaping. Answers once the program has been executed, or throws the error that kept
// it from starting.
void start_detached(const std::vector<std::string>& args) {
  std::vector<std::string> env = helper_env();
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Every other descriptor closes at exec; the report pipe is marked close-on-exec already.
    int keep = report[1];
    if (keep != 3) {
      keep = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
      if (keep < 0) keep = report[1];
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
    for (int fd = 3; fd < keep; ++fd) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    [[maybe_unused]] ssize_t n = ::write(keep, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) throw std::system_error(err, std::generic_category(), args[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::system_error(EAGAIN, std::generic_category(), "fork");
}

}  // namespace

std::string file_uri(const std::filesystem::path& file) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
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
  start_detached({"/usr/bin/gio", "open", file_uri(file)});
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
    try {
      start_detached(helper);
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
                  "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(file) + "']", ""});
}

}  // namespace tolvet::platform
