#pragma once

// Reading what the engine announced: every event waiting on a receiver, and those of one kind.

#include "engine/engine.hpp"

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

}  // namespace tolvet::testing
