// STOP ALL, stopping one task, and resuming the work paused while the budget was spent.
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/origin.hpp"

namespace tolvet {

// The epoch is raised before the stopped flag and any state change. The ids are gathered first, so
// no set_state call runs while handles() is being walked.
void Tolvet::stop_all() {
  raise_epoch();
  set_stopped(true);
  std::vector<std::int64_t> ids;
  for (const auto& [id, h] : handles()) ids.push_back(id);
  // A budget halt outranks rest: while halted() is true each agent shows halted, otherwise its own
  // rest_state.
  for (std::int64_t id : ids) set_state(id, halted() ? AgentState(AgentState::halted) : rest_state(id), "");
  emit(ev::Run{busy(), stopped(), halted()});
}

// Answers the number of tokens told to stop, which can be lower than the number of agents on the
// task, as an agent without a token is skipped. The two mutexes are held one after the other,
// never together.
std::size_t Tolvet::stop_task(std::int64_t task_id) {
  std::vector<std::int64_t> agents;
  {
    std::lock_guard lock(s_->turns_mu);
    for (const auto& [agent, ids] : s_->turns)
      if (ids.first == task_id) agents.push_back(agent);
  }
  std::vector<std::shared_ptr<std::stop_source>> tokens;
  {
    std::lock_guard lock(s_->turn_tokens_mu);
    for (std::int64_t agent : agents) {
      auto it = s_->turn_tokens.find(agent);
      if (it != s_->turn_tokens.end()) tokens.push_back(it->second);
    }
  }
  // Cancelled outside the lock: a turn's cancellation handlers may ask for its token.
  for (auto& token : tokens) token->request_stop();
  return tokens.size();
}

std::size_t Tolvet::resume_paused(bool all) {
  std::vector<PausedWork> items = db()->take_paused(boot_id(), all);
  for (const auto& p : items) {
    Envelope e;
    e.task = p.task_id;
    e.chain = p.chain;
    // Stamped with the epoch of now, since stop_all may have raised it after the work was paused.
    e.epoch = epoch();
    if (p.resumes) {
      e.origin = MessageOrigin::system();
      e.text =
          "The daily allowance has reset (or been raised), so the work paused earlier carries on. Pick up where you "
          "left off on:\n\n" +
          p.text;
    } else {
      // An origin key that does not parse falls back to system.
      e.origin = origin_from_key(p.origin).value_or(MessageOrigin::system());
      e.text = p.text;
    }
    deliver(p.agent_id, std::move(e));
  }
  return items.size();
}

}  // namespace tolvet
