/*
 * Bounds a program's run in time and feeds its standard input without getting stuck. TimeLimit
 * joins two causes, the caller's stop and the elapsed limit, into one token, using a forwarding
 * callback and a watcher thread. write_input polls the input pipe together with a wake pipe that a
 * stop request writes to, and sends the bytes through write_no_sigpipe.
 */
#include "cli/limit.hpp"

#include "base/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tolvet::claude_code {

bool wait_for(std::chrono::milliseconds limit, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wakeup can't end the wait early. The call therefore
  // returns false after a timeout and after a stop alike, and the stop token tells the two apart.
  return !cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested();
}

TimeLimit::TimeLimit(std::stop_token stop, std::chrono::milliseconds limit, Waiter wait) {
  // If `stop` has already fired, the callback runs right here and `token` is stopped before the
  // watcher starts.
  forward_.emplace(std::move(stop), std::function<void()>([this] { source_.request_stop(); }));
  watcher_ = std::jthread([this, limit, wait = std::move(wait)](std::stop_token own) {
    if (wait(limit, own)) {
      // Set before the stop request, so code woken by the token already sees `passed` as true.
      passed_ = true;
      source_.request_stop();
    }
  });
}

TimeLimit::~TimeLimit() {
  // The watcher uses `source_` and `passed_`, so it is stopped and joined before the members go
  // away. Resetting `forward_` then waits for a callback still running on another thread.
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  forward_.reset();
}

ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending_before;
  sigpending(&pending_before);
  // A SIGPIPE that was pending before the write isn't ours, so it must be left pending and not
  // taken back below.
  const bool was_pending = sigismember(&pending_before, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // A zero timeout takes the pending signal without waiting for one. This has to happen before
    // the old mask returns, or the signal would be delivered then.
    timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls above may change errno, and callers decide by the write's own value.
  errno = saved;
  return n;
}

void write_input(platform::Process& child, std::string_view text, std::stop_token stop) {
  const int fd = child.in();
  if (fd < 0) throw Error("could not write to the program's input", {"no input pipe"});
  // Without blocking, so a program that never reads cannot hold the turn past a stop.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto [wake_r, wake_w] = platform::make_pipe();
  // The poll below has no timeout, so a stop can only wake it through this pipe. The callback is
  // declared after the pipe and so is destroyed first, which keeps it from writing to a closed
  // descriptor.
  std::stop_callback on_stop(stop, [w = wake_w.get()] {
    char c = 1;
    ssize_t n = ::write(w, &c, 1);
    (void)n;
  });
  std::size_t done = 0;
  while (done < text.size()) {
    if (stop.stop_requested()) throw Error("the turn was stopped");
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_r.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      throw Error("could not write to the program's input", {std::strerror(e)});
    }
    // Only the wake pipe is ready, so go back to the stop check.
    if (!p[0].revents) continue;
    ssize_t n = write_no_sigpipe(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int e = errno;
      throw Error("could not write to the program's input", {std::strerror(e)});
    }
    if (n == 0) throw Error("could not write to the program's input", {"write zero"});
    // A write may take just a part: of 100000 bytes the pipe may accept 65536, and the next round
    // offers the remaining 34464 from there.
    done += static_cast<std::size_t>(n);
  }
  // Closing tells the program that its input has ended. Empty text skips the loop and comes
  // straight here.
  child.close_in();
}

}  // namespace tolvet::claude_code
