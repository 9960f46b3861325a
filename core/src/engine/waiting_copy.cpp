#include "engine/waiting_copy.hpp"

#include "engine/engine_state.hpp"
#include "store/inbox.hpp"

namespace tolvet {

WaitingCopy::WaitingCopy(const Tolvet& engine, std::int64_t agent_id, std::optional<std::int64_t> inbox)
    : engine_(engine), agent_id_(agent_id), offered_(inbox.has_value()) {
  if (!inbox) return;
  auto& s = *engine_.state();
  std::lock_guard lock(s.turns_mu);
  s.waiting_copies[agent_id_] = {*inbox, false};
}

WaitingCopy::~WaitingCopy() {
  if (!offered_) return;
  auto& s = *engine_.state();
  std::lock_guard lock(s.turns_mu);
  s.waiting_copies.erase(agent_id_);
}

bool WaitingCopy::freed() const {
  if (!offered_) return false;
  auto& s = *engine_.state();
  std::lock_guard lock(s.turns_mu);
  auto it = s.waiting_copies.find(agent_id_);
  return it != s.waiting_copies.end() && it->second.freed;
}

void write_freeing_waiting_copy(const Tolvet& engine, Db& db, std::int64_t agent_id,
                                const std::function<void()>& write) {
  auto& s = *engine.state();
  std::optional<std::int64_t> inbox;
  {
    std::lock_guard lock(s.turns_mu);
    auto it = s.waiting_copies.find(agent_id);
    if (it != s.waiting_copies.end() && !it->second.freed) inbox = it->second.inbox;
  }
  Tx tx(db);
  write();
  if (inbox) inbox::remove(db, *inbox);
  tx.commit();
  if (!inbox) return;
  std::lock_guard lock(s.turns_mu);
  auto it = s.waiting_copies.find(agent_id);
  if (it != s.waiting_copies.end() && it->second.inbox == *inbox) it->second.freed = true;
}

}  // namespace tolvet
