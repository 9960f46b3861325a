#pragma once

#include "base/json.hpp"
#include "store/records.hpp"
#include "tools/executor.hpp"

namespace tolvet {
class Tolvet;
}

// The settlement's shared library and each agent's private notes. What is written after reading
// outside content keeps the source it came from; what is read passes its source on to the reader.
namespace tolvet::tools {

ToolOutcome library_file(const Tolvet& t, const AgentRow& agent, const Json& input);
ToolOutcome library_search(const Tolvet& t, const AgentRow& agent, const Json& input);
ToolOutcome library_read(const Tolvet& t, const AgentRow& agent, const Json& input);
// Answers a factual question from at most 5 library notes through one small model call: Claude
// Haiku when an Anthropic key is set up, else the agent's own local model, else the notes
// themselves without any call.
ToolOutcome bookkeeper(const Tolvet& t, const AgentRow& agent, const Json& input);
ToolOutcome notes_write(const Tolvet& t, const AgentRow& agent, const Json& input);

// The model the bookkeeper asks: "claude-haiku-5-5", the agent's own "ollama:" model, or
// "rehearsal" (no call at all).
std::string bookkeeper_model(const Tolvet& t, const AgentRow& agent);

}  // namespace tolvet::tools
