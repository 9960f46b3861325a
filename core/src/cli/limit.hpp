#pragma once

// Time limits over a coding-agent program's run. The waiting itself is injectable, so tests can
// let a limit pass at once (or never) without waiting for real.

#include "confine/process.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace tolvet::claude_code {

// Waits `limit` out unless `stop` fires first; true when the whole time passed.
using Waiter = std::function<bool(std::chrono::milliseconds limit, std::stop_token stop)>;

// The real wait on the steady clock.
bool wait_for(std::chrono::milliseconds limit, std::stop_token stop);

// A limit over one run: `token` fires when the caller's `stop` fires or when the limit passes
// first (then `passed` is true). Dropping it ends the watch.
class TimeLimit {
 public:
  TimeLimit(std::stop_token stop, std::chrono::milliseconds limit, Waiter wait);
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit();

  std::stop_token token() const { return source_.get_token(); }
  bool passed() const { return passed_.load(); }

 private:
  std::stop_source source_;
  std::atomic<bool> passed_{false};
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  std::jthread watcher_;
};

// One write(2) to a pipe whose reader may be gone, without the process being ended by SIGPIPE
// whatever the process-wide setting: the signal is blocked for this thread and a pending one taken
// back. Answers like write(2), errno included.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

// Writes all of `text` to the program's standard input and closes it, giving up when `stop` fires
// ("the turn was stopped"). A write the pipe accepts nothing of, or a write error, fails with
// "could not write to the program's input" and the cause.
void write_input(platform::Process& child, std::string_view text, std::stop_token stop);

}  // namespace tolvet::claude_code
