#include "tools/ask.hpp"

#include "model.hpp"
#include "tolvet/engine.hpp"

namespace tolvet::tools {

ToolOutcome ask_and_wait(Tolvet& t, const AgentRow& agent, const Json& detail, std::string_view ask,
                         std::string_view subject, std::chrono::milliseconds wait) {
  Petition p = t.file_petition(agent.tolvet_id, agent.id, "sandbox", ask, detail);
  auto slot = t.add_petition_waiter(p.id);
  t.set_state(agent.id, AgentState::waiting_on_you, "asks: " + model::clip(subject, 40));
  if (slot->future().wait_for(wait) == std::future_status::ready) {
    ReplyResult answer = slot->future().get();
    t.set_state(agent.id, AgentState::working, "");
    std::string_view head = std::string_view(answer.text).substr(0, 16);
    bool refused = head == "The human denied" || head == "The human didn't";
    return ToolOutcome{answer.text, std::nullopt, refused};
  }
  t.take_petition_waiter(p.id);
  t.set_state(agent.id, AgentState::working, "");
  return ToolOutcome{"Held: petition #" + std::to_string(p.id) + " (" + std::string(subject) +
                         ") is still waiting for the human. Carry on with something else or end your turn; their "
                         "answer will arrive as a new message.",
                     std::nullopt, true};
}

}  // namespace tolvet::tools
