#pragma once

// The tool executor: every tool call of a model's turn runs through it, by name, to the tool that
// carries it out (`shell`, the file, web and connector tools); a tool may file a petition and wait
// for the human.

#include "base/json.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet {
class Tolvet;
}

// The tool executor: the one entry through which every tool call of a model runs.
namespace tolvet::tools {

// What one tool call answers the model.
struct ToolOutcome {
  std::string text;
  // The agent the call addressed (mail tools only).
  std::optional<std::string> peer;
  bool is_error = false;
  bool operator==(const ToolOutcome&) const = default;
};

ToolOutcome ok(std::string text);
ToolOutcome err(std::string text);

// Runs one tool call of `agent`: refused with "you do not have the {name} tool" unless the name is
// one of the agent's own tools (`specs_for`), "unknown tool {name}" when no arm serves it yet, else
// the arm's outcome. A tool's refusal is an outcome with `is_error`; a failure of the store or of
// another engine operation throws `Error`.
ToolOutcome run_inner(const Tolvet& engine, const AgentRow& agent, std::string_view name, const Json& input,
                      const std::vector<std::int64_t>& chain);

// The one reading rule for text arguments: the member when it is a JSON string, else "".
std::string arg_text(const Json& input, std::string_view member);
// The integer argument: the member when it is a JSON integer that fits 64 bits, else 0.
std::int64_t arg_int(const Json& input, std::string_view member);

}  // namespace tolvet::tools
