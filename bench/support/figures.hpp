#pragma once

// Small helpers the benches share: sizes from the environment, a shell command that must succeed,
// the median of a row's times, the time since a start, and the folder and homes a bench works in.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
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

// Milliseconds since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A folder of the bench's own (not made yet), named by `stem`, this process and a random number,
// beside the current folder rather than in /tmp, which a run gets its own of.
inline std::filesystem::path place_beside(const std::string& stem) {
  std::mt19937_64 rng{std::random_device{}()};
  return std::filesystem::current_path() /
         (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000));
}

// The person's home `human` and the program's data home `data` for what the bench runs, the
// program's secrets kept in a file there.
inline void use_homes(const std::filesystem::path& human, const std::filesystem::path& data) {
  ::setenv("HOME", human.c_str(), 1);
  ::setenv("TOLVET_HOME", data.c_str(), 1);
  ::setenv("TOLVET_VAULT", "file", 1);
}

}  // namespace tolvet::bench
