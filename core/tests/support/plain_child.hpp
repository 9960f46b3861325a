#pragma once

// A child process started by a plain fork and execve, as a library or a web engine may start one:
// it closes nothing, so it keeps every descriptor of this process that is not close-on-exec. It
// runs a shell that waits on its standard input and lives until dropped.

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvet::testing {

class PlainChild {
 public:
  // Returns once the shell runs (it has said so), so the exec is behind it.
  PlainChild() {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    char sh[] = "sh", c_flag[] = "-c", script[] = "echo up; read line";
    char* argv[] = {sh, c_flag, script, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::execve("/bin/sh", argv, environ);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos) {
      const ssize_t n = ::read(from[0], &c, 1);
      if (n == 1) said.push_back(c);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(from[0]);
    running_ = said == "up\n";
  }
  ~PlainChild() {
    if (in_ >= 0) ::close(in_);  // the shell reads the end of its input and leaves
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  PlainChild(const PlainChild&) = delete;
  PlainChild& operator=(const PlainChild&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the shell started and has not ended yet.
  bool alive() const {
    if (!running_ || pid_ <= 0) return false;
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool running_ = false;
};

}  // namespace tolvet::testing
