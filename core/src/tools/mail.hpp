#pragma once

#include "base/json.hpp"
#include "store/records.hpp"
#include "tools/executor.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvet {
class Tolvet;
}

// The mail tools: `ask` puts a question to another agent and waits for its answer; `send` delivers
// a one-way note. Both refuse to go back along the ask chain and past six waiting agents.
namespace tolvet::tools {

ToolOutcome ask(const Tolvet& t, const AgentRow& agent, const Json& input, const std::vector<std::int64_t>& chain);
ToolOutcome send(const Tolvet& t, const AgentRow& agent, const Json& input, const std::vector<std::int64_t>& chain);

}  // namespace tolvet::tools
