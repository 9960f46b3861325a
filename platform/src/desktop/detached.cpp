/*
 * Builds a small environment for a helper program and starts the helper through two forks, so that
 * it ends up in another session and is no child of this process. The middle process exits at once
 * and is reaped here, while the grandchild goes on to exec the helper. A close-on-exec pipe
 * carries the outcome back: an errno when exec fails, end of file when it succeeds.
 */
#include "desktop/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tolvet::platform {

namespace {

// What a desktop helper needs to reach the session; nothing else of this process's environment
// (which may hold keys) is passed on.
const char* const kPassed[] = {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                               "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS",
                               "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "LANG", "LC_ALL"};

}  // namespace

std::vector<std::string> helper_env(const std::vector<const char*>& also) {
  std::vector<std::string> env;
  const char* path = nullptr;
  for (const char* name : also)
    if (std::string_view(name) == "PATH") path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path && *path ? path : "/usr/bin:/bin"));
  for (const char* name : kPassed)
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  // PATH is already the first entry, so it is passed over here even when the caller names it.
  for (const char* name : also)
    if (const char* v = std::getenv(name); v && std::string_view(name) != "PATH")
      env.push_back(std::string(name) + "=" + v);
  return env;
}

void start_detached(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Both pointer arrays are built before the fork because the child may not allocate memory. They
  // borrow the strings of `args` and `env`.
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
      // The copy must be close-on-exec too, or the helper would hold the pipe open and the read
      // below would not end. With the pipe on 4 and /dev/null on 3, the copy lands on 5 if that is
      // free: close_range then closes 6 and up, and the loop closes 3 and 4.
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
  // This blocks until the errno arrives or the last write end closes, which is why the parent
  // closes its own write end first.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) throw std::system_error(err, std::generic_category(), args[0]);
  // End of file also comes when the second fork failed, since nobody is left to write. The middle
  // process's exit code 1 tells that case from a successful exec.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::system_error(EAGAIN, std::generic_category(), "fork");
}

}  // namespace tolvet::platform
