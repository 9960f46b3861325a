#pragma once

#include <chrono>
#include <functional>

namespace tolvet::clock {

using Time = std::chrono::system_clock::time_point;

// The current instant. Tests may replace the source with `Override`; the shipped program never does.
Time now();

// Replaces the clock for the life of the object (tests only; not thread-safe against running readers).
class Override {
 public:
  explicit Override(std::function<Time()> source);
  explicit Override(Time fixed);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  std::function<Time()> previous_;
};

}  // namespace tolvet::clock
