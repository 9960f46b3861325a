#pragma once

// Reading what the engine announced: every event waiting on a receiver, those of one kind, and the
// wait for the next of a kind.

#include "engine/engine.hpp"
#include "give_up.hpp"

#include <chrono>
#include <variant>
#include <vector>

namespace tolvet::testing {

inline std::vector<Event> drain(EventChannel::Receiver& r) {
  std::vector<Event> out;
  while (auto item = r.try_recv())
    if (auto* e = std::get_if<Event>(&*item)) out.push_back(*e);
  return out;
}

template <typename T>
std::vector<T> only(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
  return out;
}

// Waits for the next event of kind `T` on `r`, skipping others; false when none comes within
// `limit` or the channel ends first.
template <typename T>
bool await_event(EventChannel::Receiver& r, std::chrono::milliseconds limit) {
  const GiveUpAfter gave_up(limit);
  while (auto item = r.recv(gave_up.token()))
    if (auto* e = std::get_if<Event>(&*item); e && std::holds_alternative<T>(*e)) return true;
  return false;
}

}  // namespace tolvet::testing
