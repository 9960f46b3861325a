#pragma once

// How long a test waits for what must come (an event, an answer, a process to end) and the deadline
// it gives work whose deadline is not what it tests: longer than CTest lets a test run (scripts/test
// gives each 300 seconds), so that only a fault, never a slow machine, fails a test. Run by hand, a
// test that waits in vain gives up after it.

#include <chrono>

namespace tolvet::testing {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(10);

}  // namespace tolvet::testing
