#pragma once

// The MCP endpoint's one operation: a JSON-RPC 2.0 request of a coding-agent program, found by its
// turn's bearer token, answered with the agents' own tools.

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "tools/executor.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvet::claude_code {

// The name and version the endpoint gives in "serverInfo".
inline constexpr const char* kServerName = "tolvet";
inline constexpr const char* kServerVersion = "0.2.8";
// The protocol version answered when the client names none.
inline constexpr const char* kProtocolVersion = "2025-06-18";

// An HTTP answer: 200 with a JSON body, or 202 / 401 with an empty one.
struct McpAnswer {
  unsigned status = 200;
  std::optional<Json> body;
};

// The token of an `Authorization` value: the text after "Bearer " (that case, one space); empty
// for a missing value, another scheme, or bytes outside visible ASCII and tab.
std::string bearer_token(std::optional<std::string_view> authorization);

// Answers one POST to "/mcp": 401 unless the token names an admitted turn; 202 for a notification
// (no id, or a null id); else the JSON-RPC answer with the id as received. "tools/call" records the
// call and its result in the agent's chat and shows the agent working meanwhile.
McpAnswer mcp(const Tolvet& engine, std::optional<std::string_view> authorization, const Json& body);

// Runs one tool call of a coding-agent turn through the agents' tool executor.
tools::ToolOutcome plan_tool(const Tolvet& engine, const AgentRow& agent, std::string_view name, const Json& input,
                             const std::vector<std::int64_t>& chain);

}  // namespace tolvet::claude_code
