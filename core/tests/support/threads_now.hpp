#pragma once

// The threads of this process now, for tests that check some work starts none.

#include <cstddef>
#include <filesystem>

namespace tolvet::testing {

inline std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace tolvet::testing
