#pragma once

#include "base/json.hpp"
#include "store/records.hpp"
#include "tools/executor.hpp"

#include <string_view>

namespace tolvet {
class Tolvet;
}

// The founding tools: hiring a specialist, pinning a plan to the Builder's board, asking the human
// to merge two agents, building from the village's stores.
namespace tolvet::tools {

// At most this many living agents in a settlement, the Mayor included, and this many hires a day.
inline constexpr std::size_t kMaxAgents = 12;
inline constexpr std::int64_t kHiresPerDay = 4;

// The body of `hire_agent`: a new agent with the families files, web, library, mail, notes and
// petition, whose cottage the human places before it can take messages.
ToolOutcome hire(const Tolvet& t, const AgentRow& agent, std::string_view name, std::string_view role,
                 std::string_view prompt, std::string_view model);
ToolOutcome plan_construction(const Tolvet& t, const AgentRow& agent, const Json& input);
ToolOutcome suggest_merge(const Tolvet& t, const AgentRow& agent, const Json& input);
ToolOutcome build(const Tolvet& t, const AgentRow& agent, const Json& input);

}  // namespace tolvet::tools
