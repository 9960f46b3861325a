#include "base/clock.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace tolvet::clock {

namespace {

// Where `now` reads the time: the system clock, the fixed instant, or the source function.
enum Mode : int { kSystem = 0, kFixed = 1, kSource = 2 };

struct Current {
  std::atomic<int> mode{kSystem};
  std::atomic<Time::rep> fixed{0};
  std::mutex source_mu;  // guards `source`; held only to copy it
  std::shared_ptr<const std::function<Time()>> source;
};

// Never destroyed: threads may still read the clock while the program ends.
Current& current() {
  static Current* c = new Current();
  return *c;
}

// The source first, then the instant, then the mode: a reader that saw the mode before reads what
// went with it or what comes with the new one, never nothing.
void put_source(std::shared_ptr<const std::function<Time()>> source) {
  Current& c = current();
  std::lock_guard lock(c.source_mu);
  c.source = std::move(source);
}

// A fixed instant is stored before the mode that reads it; any other mode leaves the instant as it
// was, for a reader that saw the fixed mode just before.
void put(int mode, Time::rep fixed) {
  Current& c = current();
  if (mode == kFixed) c.fixed.store(fixed, std::memory_order_release);
  c.mode.store(mode, std::memory_order_release);
}

}  // namespace

Time now() {
  Current& c = current();
  switch (c.mode.load(std::memory_order_acquire)) {
    case kFixed:
      return Time(Time::duration(c.fixed.load(std::memory_order_acquire)));
    case kSource: {
      std::shared_ptr<const std::function<Time()>> source;
      {
        std::lock_guard lock(c.source_mu);
        source = c.source;
      }
      // A source taken away meanwhile leaves the system clock.
      if (source && *source) return (*source)();
      return std::chrono::system_clock::now();
    }
    default:
      return std::chrono::system_clock::now();
  }
}

Override::Override() {
  Current& c = current();
  {
    std::lock_guard lock(c.source_mu);
    source_ = c.source;
  }
  mode_ = c.mode.load(std::memory_order_acquire);
  fixed_ = c.fixed.load(std::memory_order_acquire);
}

Override::Override(std::function<Time()> src) : Override() {
  put_source(std::make_shared<const std::function<Time()>>(std::move(src)));
  put(kSource, 0);
}

Override::Override(Time fixed) : Override() { put(kFixed, fixed.time_since_epoch().count()); }

void Override::set(Time to) { put(kFixed, to.time_since_epoch().count()); }

Override::~Override() {
  put_source(std::move(source_));
  put(mode_, fixed_);
}

}  // namespace tolvet::clock
