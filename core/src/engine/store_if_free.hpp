#pragma once

// The engine's store connection taken only when no one holds it: for callers that must never wait
// for it (a network thread), which hand their work elsewhere when it is held.

#include "engine/engine.hpp"

#include <mutex>

namespace tolvet {

// The store's connection under its mutex when it was free; empty (false) when someone held it.
// Its callers take turns among themselves (a turn is short: it never waits for the store), so they
// do not find the store held by each other; other holders of the store never wait for a turn.
class StoreIfFree {
 public:
  explicit StoreIfFree(const Tolvet& engine);
  explicit operator bool() const { return lock_.owns_lock(); }
  Db* operator->() const { return db_; }
  Db& operator*() const { return *db_; }

 private:
  std::unique_lock<std::mutex> turn_;  // let go last
  std::unique_lock<std::mutex> lock_;
  Db* db_ = nullptr;
};

}  // namespace tolvet
