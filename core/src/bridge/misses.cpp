/*
 * Keeps the times of recent misses in order and reports a lockout while at least kLimit of them
 * lie within kWindow.
 */
#include "bridge/state.hpp"

namespace tolvet::bridge {

Misses::Misses(Monotonic now) : now_(std::move(now)) {}

void Misses::missed() {
  const auto t = now_();
  std::lock_guard lock(mutex_);
  at_.push_back(t);
}

bool Misses::locked_out() {
  const auto t = now_();
  std::lock_guard lock(mutex_);
  while (!at_.empty() && t - at_.front() > kWindow) at_.pop_front();
  return at_.size() >= kLimit;
}

}  // namespace tolvet::bridge
