#pragma once

// The waiting copy (`inbox`) of the message an agent's turn takes up. The turn frees it in the one
// commit that writes the message into the chat, so that a stop at any point leaves the message in
// exactly one of the two; the loop frees it after the turn only when the turn did not.

#include "engine/engine.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace tolvet {

// Offers the waiting copy `inbox` (none: nothing is offered) to the agent's turn while it lives.
class WaitingCopy {
 public:
  WaitingCopy(const Tolvet& engine, std::int64_t agent_id, std::optional<std::int64_t> inbox);
  ~WaitingCopy();
  WaitingCopy(const WaitingCopy&) = delete;
  WaitingCopy& operator=(const WaitingCopy&) = delete;

  // Whether the turn freed the copy with its message.
  bool freed() const;

 private:
  Tolvet engine_;
  std::int64_t agent_id_;
  bool offered_;
};

// Runs `write` and frees the waiting copy offered to the agent's turn in one transaction on `db`,
// which the caller holds; with no copy offered, `write` alone. The copy counts as freed once the
// transaction has committed.
void write_freeing_waiting_copy(const Tolvet& engine, Db& db, std::int64_t agent_id,
                                const std::function<void()>& write);

}  // namespace tolvet
