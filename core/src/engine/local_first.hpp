#pragma once

// Callers on this computer before the long writes of the human's messages. A message a phone sends
// is stored before it is answered, again in the chat (or in paused work) when its agent takes it
// up, and its waiting copy freed after; writing a long one holds the store's one connection for its
// whole write and flush to disk. The window's quick requests read the store many times each, and
// would wait behind one such write at every read while a phone keeps sending. So while a caller on
// this computer is answered (a `LocalTurn` lives), those writes wait before they take the store
// (`store_after_local_turns`), at most a short bound, so that a run of local requests never holds a
// phone or an agent up for long.

#include "engine/engine.hpp"

#include <chrono>
#include <cstddef>

namespace tolvet {

// While one lives, a request of a caller on this computer is being answered.
class LocalTurn {
 public:
  explicit LocalTurn(const Tolvet& engine);
  ~LocalTurn();
  LocalTurn(const LocalTurn&) = delete;
  LocalTurn& operator=(const LocalTurn&) = delete;

 private:
  Tolvet engine_;
};

// The longest a writer waits for the local requests under way, all told (its waits for the store
// itself are not counted).
inline constexpr std::chrono::milliseconds kLocalFirst{2000};

// The store's connection for a long write of a human's message, taken only while no `LocalTurn`
// lives: the caller waits until they end, and lets go of the store again when one began while it
// waited for the store; once it has waited `kLocalFirst` for them it takes the store whatever runs.
// On a thread answering a local request (a `LocalTurn` of its own lives) it is `Tolvet::db()`.
Tolvet::DbGuard store_after_local_turns(const Tolvet& engine);

// How many callers wait in `store_after_local_turns` for local requests to end now.
std::size_t waiting_for_local_turns(const Tolvet& engine);

}  // namespace tolvet
