#pragma once

#include "base/json.hpp"
#include "store/records.hpp"
#include "tools/executor.hpp"

#include <chrono>
#include <string_view>

namespace tolvet {
class Tolvet;

namespace tools {

// Files a "sandbox" petition for the agent and waits (at most `wait`) for the human's answer. The
// answer's text is the tool's result; without an answer in time the petition stays open and the
// result says so (the answer then arrives later as a new message).
ToolOutcome ask_and_wait(Tolvet& t, const AgentRow& agent, const Json& detail, std::string_view ask,
                         std::string_view subject, std::chrono::milliseconds wait = std::chrono::seconds(600));

}  // namespace tools
}  // namespace tolvet
