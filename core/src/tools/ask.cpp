#include "tools/ask.hpp"

#include "pricing/model.hpp"
#include "engine/engine.hpp"

#include <algorithm>

namespace tolvet::tools {

ToolOutcome ask_and_wait(Tolvet& t, const AgentRow& agent, const Json& detail, std::string_view ask,
                         std::string_view subject, std::chrono::milliseconds wait) {
  std::shared_ptr<ReplySlot> slot;
  Petition p = t.file_petition(agent.tolvet_id, agent.id, "sandbox", ask, detail, &slot);
  t.set_state(agent.id, AgentState::waiting_on_you, "asks: " + model::clip(subject, 40));
  // The wait ends early when the agent's turn is cancelled (STOP ALL, a stopped task, a removal).
  std::stop_token stop = t.turn_token(agent.id);
  auto until = std::chrono::steady_clock::now() + wait;
  bool ready = false;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100));
    if (slice < std::chrono::steady_clock::duration::zero()) slice = std::chrono::steady_clock::duration::zero();
    ready = slot->future().wait_for(slice) == std::future_status::ready;
    if (ready || stop.stop_requested() || std::chrono::steady_clock::now() >= until) break;
  }
  // An answer that took the waiter just as the wait ended is on its way: it is not lost.
  if (!ready && !t.take_petition_waiter(p.id))
    ready = slot->future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (ready) {
    ReplyResult answer = slot->future().get();
    t.set_state(agent.id, AgentState::working, "");
    std::string_view head = std::string_view(answer.text).substr(0, 16);
    bool refused = head == "The human denied" || head == "The human didn't";
    // An approved action that failed is an error, as it would be run unasked.
    return ToolOutcome{answer.text, std::nullopt, refused || !answer.ok};
  }
  t.set_state(agent.id, AgentState::working, "");
  return ToolOutcome{"Held: petition #" + std::to_string(p.id) + " (" + std::string(subject) +
                         ") is still waiting for the human. Carry on with something else or end your turn; their "
                         "answer will arrive as a new message.",
                     std::nullopt, true};
}

}  // namespace tolvet::tools
