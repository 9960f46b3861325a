// Filing petitions and telling the window and the phones about the open ones.
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"

namespace tolvet {

Petition Tolvet::file_petition(std::int64_t tolvet_id, std::optional<std::int64_t> agent_id, std::string_view kind,
                               std::string_view ask, const Json& detail, std::shared_ptr<ReplySlot>* waiter) {
  Petition p;
  {
    // Held across the insert: an answer looks for the waiter only after the petition is stored, and
    // waits here until the waiter is in place.
    std::unique_lock lock(s_->waiters_mu, std::defer_lock);
    if (waiter) lock.lock();
    p = db()->petition_add(tolvet_id, agent_id, kind, ask, detail);
    if (waiter) {
      *waiter = std::make_shared<ReplySlot>();
      s_->petition_waiters[p.id] = *waiter;
    }
  }
  if (agent_id) {
    if (auto turn = current_turn(*agent_id)) {
      db()->run("UPDATE petitions SET task_id=?, turn_id=? WHERE id=?", turn->first, turn->second, p.id);
    }
  }
  emit_petitions();
  try {
    hooks().notify_phones(*this, p);
  } catch (const std::exception&) {
  }
  return p;
}

void Tolvet::emit_petitions() {
  std::vector<Petition> open;
  try {
    open = db()->petitions_open();
  } catch (const std::exception&) {
    return;
  }
  emit(ev::Petitions{std::move(open)});
}

std::shared_ptr<ReplySlot> Tolvet::add_petition_waiter(std::int64_t petition_id) {
  auto slot = std::make_shared<ReplySlot>();
  std::lock_guard lock(s_->waiters_mu);
  s_->petition_waiters[petition_id] = slot;
  return slot;
}

std::shared_ptr<ReplySlot> Tolvet::take_petition_waiter(std::int64_t petition_id) {
  std::lock_guard lock(s_->waiters_mu);
  auto it = s_->petition_waiters.find(petition_id);
  if (it == s_->petition_waiters.end()) return nullptr;
  auto slot = it->second;
  s_->petition_waiters.erase(it);
  return slot;
}

}  // namespace tolvet
