#pragma once

// Small helpers the benches share: sizes from the environment, a shell command that must succeed,
// and the median of a row's times.

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvet::bench {

// The size named `name` in the environment, or `fallback` where it is not set.
inline int sized(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Runs `cmd` by the shell; a failure ends the row.
inline void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot: " + cmd);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace tolvet::bench
