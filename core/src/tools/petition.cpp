/*
 * Files an agent's question or objection as a petition and returns without waiting; the reply
 * tells the agent to end its turn because the answer starts another.
 */
#include "tools/petition.hpp"

#include "engine/engine.hpp"

#include <fmt/format.h>

namespace tolvet::tools {

ToolOutcome petition(const Tolvet& engine, const AgentRow& me, const Json& input) {
  Tolvet t = engine;
  const std::string kind = arg_text(input, "kind") == "objection" ? "objection" : "question";
  Petition p = t.file_petition(me.tolvet_id, me.id, kind, arg_text(input, "text"), Json::object());
  return ok(fmt::format(
      "Petition #{} is with the human. Their answer will come as a new message. End your turn now.", p.id));
}

}  // namespace tolvet::tools
