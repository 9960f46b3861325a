#pragma once

// What the tests of killed writers share: bytes that do not compress, so that an archive of them
// grows as large as they are, and a bound that kills a child process with SIGKILL, as "kill -9"
// would, at its first write past a size.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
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

}  // namespace tolvet::testing
