#include "base/clock.hpp"

#include <utility>

namespace tolvet::clock {

namespace {
std::function<Time()>& source() {
  static std::function<Time()> s;
  return s;
}
}  // namespace

Time now() {
  auto& s = source();
  return s ? s() : std::chrono::system_clock::now();
}

Override::Override(std::function<Time()> src) : previous_(std::exchange(source(), std::move(src))) {}
Override::Override(Time fixed) : Override(std::function<Time()>([fixed] { return fixed; })) {}
Override::~Override() { source() = std::move(previous_); }

}  // namespace tolvet::clock
