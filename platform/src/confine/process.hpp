#pragma once

// A child program the caller talks to through pipes while it runs: the helper every runner of an
// outside program uses. The child gets exactly the given arguments and environment, its own
// process group, and dies when the thread that started it ends; dropping the `Process` kills the
// whole group (the program and whatever it started) and reaps it.

#include "confine/spawn.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::platform {

struct ProcessSpec {
  // The program's path and its arguments.
  std::vector<std::string> argv;
  // The whole environment; nothing of the caller's own is passed on.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path folder;
  // Standard input as a pipe the caller writes; otherwise the null device.
  bool input = false;
  // A session of its own, with no controlling terminal (`spawn`'s `own_session`).
  bool own_session = false;
};

class Process {
 public:
  // Starts the program. Throws `SandboxError` when it cannot be started (missing folder or program,
  // no pipes).
  static Process start(const ProcessSpec& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  // The read ends of standard output and standard error, and the write end of standard input
  // (-1 when there is none, or once closed).
  int out() const { return out_.get(); }
  int err() const { return err_.get(); }
  int in() const { return in_.get(); }
  // A descriptor that becomes readable when the program ends.
  int exit_fd() const { return pidfd_.get(); }
  void close_out() { out_.reset(); }
  void close_err() { err_.reset(); }
  void close_in() { in_.reset(); }

  // Kills the program's whole process group (nothing once it has been reaped).
  void kill();
  // Waits for the program to end, then kills whatever it left running in its group. The exit
  // status, or -1 when a signal ended it.
  int wait();
  // The exit status when the program has ended, without waiting.
  std::optional<int> try_wait();

 private:
  Process() = default;
  // Kills the group of the ended program and reaps it.
  int finish();

  pid_t pid_ = -1;
  Fd out_, err_, in_, pidfd_;
  bool reaped_ = true;
  int code_ = -1;
};

}  // namespace tolvet::platform
