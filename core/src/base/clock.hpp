#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tolvet::clock {

using Time = std::chrono::system_clock::time_point;

// The current instant. Tests may replace the source with `Override`; the shipped program never does.
// Safe to call from any thread, also while an `Override` is put in place or taken away.
Time now();

// Replaces the clock for the life of the object, then puts back the one before (tests only). A fixed
// instant is kept in an atomic value, so threads that read the clock meanwhile never race with the
// test that moves it (`set`); a source function is called by every reader, so it must itself be safe
// to call from any thread.
class Override {
 public:
  explicit Override(std::function<Time()> source);
  explicit Override(Time fixed);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

  // Moves the clock to `to`; the clock then stands still there (also for an override made with a source).
  void set(Time to);

 private:
  // Keeps the clock in force, to put it back at the end; changes nothing.
  Override();

  int mode_;
  Time::rep fixed_;
  std::shared_ptr<const std::function<Time()>> source_;
};

}  // namespace tolvet::clock
