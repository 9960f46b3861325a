#include "engine/local_first.hpp"

#include "engine/engine_state.hpp"

namespace tolvet {

namespace {

// The local requests this thread is answering.
thread_local std::size_t answering = 0;

}  // namespace

LocalTurn::LocalTurn(const Tolvet& engine) : engine_(engine) {
  ++answering;
  auto& first = engine_.state()->local_first;
  std::lock_guard lock(first.mu);
  ++first.turns;
}

LocalTurn::~LocalTurn() {
  --answering;
  auto& first = engine_.state()->local_first;
  {
    std::lock_guard lock(first.mu);
    --first.turns;
    if (first.turns > 0 || first.waiting == 0) return;
  }
  first.ended.notify_all();
}

Tolvet::DbGuard store_after_local_turns(const Tolvet& engine) {
  if (answering > 0) return engine.db();  // a local request's own write does not wait for itself
  auto& first = engine.state()->local_first;
  // Only the time spent waiting for local requests counts, not the time waiting for the store.
  std::chrono::steady_clock::duration left = kLocalFirst;
  for (;;) {
    {
      std::unique_lock lock(first.mu);
      ++first.waiting;
      const auto began = std::chrono::steady_clock::now();
      first.ended.wait_for(lock, left, [&] { return first.turns == 0; });
      left -= std::chrono::steady_clock::now() - began;
      --first.waiting;
    }
    auto store = engine.db();
    std::lock_guard lock(first.mu);
    if (first.turns == 0 || left <= std::chrono::steady_clock::duration::zero()) return store;
  }
}

std::size_t waiting_for_local_turns(const Tolvet& engine) {
  auto& first = engine.state()->local_first;
  std::lock_guard lock(first.mu);
  return first.waiting;
}

}  // namespace tolvet
