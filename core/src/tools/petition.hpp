#pragma once

#include "base/json.hpp"
#include "store/records.hpp"
#include "tools/executor.hpp"

namespace tolvet {
class Tolvet;
}

namespace tolvet::tools {

// Files a "question" (or, for "kind" exactly "objection", an "objection") for the human and returns
// at once; the answer comes later as a new message.
ToolOutcome petition(const Tolvet& t, const AgentRow& agent, const Json& input);

}  // namespace tolvet::tools
