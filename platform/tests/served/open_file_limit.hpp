#pragma once

// The process's open-file limit lowered (or raised, within its hard limit) to `n` for a scope: the
// bounds of a mount made meanwhile are the program's at that limit.

#include <sys/resource.h>

#include <algorithm>

struct OpenFileLimit {
  rlimit was{};
  explicit OpenFileLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &was);
    rlimit now = was;
    now.rlim_cur = std::min(n, was.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &now);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &was); }
};
