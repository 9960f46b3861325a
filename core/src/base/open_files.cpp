#include "base/open_files.hpp"

#include <sys/resource.h>

#include <limits>

namespace tolvet {

namespace {

std::size_t as_count(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

std::size_t raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur != r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // Where the hard limit is unlimited the kernel still caps descriptors (nr_open): fall back to
    // a large finite value it accepts.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && r.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1u << 20;
      if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) raised.rlim_cur = r.rlim_cur;
    }
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  }
  return as_count(r.rlim_cur);
}

std::size_t open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return as_count(r.rlim_cur);
}

}  // namespace tolvet
