// The calls the agents' tools make into the village and the conversations: each goes through the
// engine's hook when a module has put one in, else does what the program can do without it.
#include "engine/engine.hpp"

namespace tolvet {

void Tolvet::agent_needs_placing(std::int64_t agent_id) const {
  if (hooks().agent_needs_placing) return hooks().agent_needs_placing(*this, agent_id);
  db()->run("UPDATE agents SET placed=0 WHERE id=?", agent_id);
}

bool Tolvet::in_temporary_chat(std::int64_t agent_id) const {
  try {
    if (hooks().in_temporary_chat) return hooks().in_temporary_chat(*this, agent_id);
    return db()
               ->one<std::int64_t>(
                   "SELECT c.temporary FROM conversations c JOIN sessions s ON s.id=c.session_id "
                   "WHERE s.agent_id=? AND s.ended_at IS NULL ORDER BY s.id DESC LIMIT 1",
                   agent_id)
               .value_or(0) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::int64_t Tolvet::agent_project(std::int64_t agent_id) const {
  const auto turn = current_turn(agent_id);
  auto g = db();
  if (turn) return g->project_of_task(turn->first);
  return g->project_of_conversation(g->current_conversation(agent_id));
}

AgentRow Tolvet::merge_agents(std::int64_t keep_id, std::int64_t absorb_id) const {
  if (!hooks().merge_agents) throw Error("agents can't be merged yet");
  return hooks().merge_agents(*this, keep_id, absorb_id);
}

}  // namespace tolvet
