#pragma once

// What the tests of writers killed on the way share: a child process to run the writer in, a bound
// that kills it with SIGKILL, as "kill -9" would, at its first write past a size, and bytes that do
// not compress, so that an archive of them grows as large as they are.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

namespace tolvet::testing {

// `size` bytes of a fixed xorshift sequence.
inline std::string incompressible(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Makes this process die with SIGKILL when it writes a file past `bytes`; false when the bound
// could not be set. For a forked child only: the bound and the handler stay for the process.
inline bool die_writing_past(std::uintmax_t bytes) {
  std::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Runs `body` in a child process of its own and waits for it to end: whether SIGKILL ended it
// (a child that returns exits 3, one that throws 5). Its wait status goes to `status`, -1 when it
// could not be started or waited for; `started` is told its number before the wait.
inline bool killed_in_child(const std::function<void()>& body, int& status,
                            const std::function<void(pid_t)>& started = {}) {
  status = -1;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int code = 3;
    try {
      body();
    } catch (...) {
      code = 5;
    }
    ::_exit(code);
  }
  if (started) started(pid);
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace tolvet::testing
