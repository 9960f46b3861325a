/*
 * Answers one JSON-RPC request on behalf of a running turn. The bearer token is looked up in the
 * hub to get a copy of the turn, and the method name then picks the handler. The tool handlers
 * load the agent's row from the database on each request. A tool call is recorded, run and
 * recorded again with its result, and the agent's shown state changes around it as long as the
 * token is still admitted.
 */
#include "cli/mcp.hpp"

#include "cli/hub.hpp"
#include "engine/events.hpp"
#include "engine/turn.hpp"
#include "store/chat_items.hpp"
#include "tools/catalogue.hpp"

#include <chrono>

namespace tolvet::claude_code {

namespace {

Json rpc_result(const Json& id, Json result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json rpc_error(const Json& id, std::string message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32601}, {"message", std::move(message)}}}};
}

// A failed tool still travels as a successful JSON-RPC result with "isError" set, so the program
// receives the error text as the tool's output.
Json call_result(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

// A member of an object, or null.
const Json& member(const Json& v, const char* name) {
  // Static, so that the reference returned for an absent member stays valid. Otherwise the
  // reference points into `v`, which must outlive it.
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it == v.end() ? kNull : *it;
}

// A missing or non-string member reads as empty text, so a request whose "method" is 5 ends as
// "method not found".
std::string text_member(const Json& v, const char* name) {
  const Json& m = member(v, name);
  return m.is_string() ? m.get<std::string>() : std::string();
}

std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number without this
  // check.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

Json initialize(const Json& params) {
  const Json& asked = member(params, "protocolVersion");
  // A version the client names as a string is echoed back unchecked. Only a missing or non-string
  // one gets our default.
  return Json{{"protocolVersion", asked.is_string() ? asked : Json(kProtocolVersion)},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", kServerName}, {"version", kServerVersion}}}};
}

Json tools_list(const Tolvet& engine, const Turn& turn, const Json& id) {
  AgentRow row;
  try {
    row = engine.db()->agent(turn.agent_id);
  } catch (const std::exception& e) {
    return rpc_error(id, error_text(e));
  }
  // The turn's frozen list replaces the one just loaded, so a change to the agent's tools during
  // the turn doesn't alter what is listed.
  row.tools = turn.tools;
  Json list = Json::array();
  for (const auto& spec : tools::specs_for(row))
    list.push_back(Json{{"name", spec.name}, {"description", spec.description}, {"inputSchema", spec.input_schema}});
  return rpc_result(id, Json{{"tools", std::move(list)}});
}

// Stores one message of the call in the turn's session and shows it; a failure is let go.
void record(const Tolvet& engine, const Turn& turn, std::string_view role, std::string_view kind, Block block) {
  // Storing comes before showing, so a message that couldn't be stored isn't shown either. The
  // exception stops here because trouble with the chat must not fail the tool call.
  try {
    MessageRow stored =
        engine.db()->add_message(turn.session_id, turn.agent_id, role, kind, std::nullopt, "", {std::move(block)});
    engine.emit(ev::Chat{turn.agent_id, turn.session_id, stored.chat_items()});
  } catch (const std::exception&) {
  }
}

Json tools_call(const Tolvet& engine, const Turn& turn, const std::string& token, const Json& params,
                const Json& id) {
  const std::string name = text_member(params, "name");
  const Json& given = member(params, "arguments");
  // Missing arguments, or ones that aren't an object, become {}, so the tool gets an object either
  // way.
  const Json arguments = given.is_object() ? given : Json::object();

  AgentRow row;
  try {
    row = engine.db()->agent(turn.agent_id);
  } catch (const std::exception& e) {
    // Returns before anything is recorded, so no tool use is left in the chat without its result.
    return rpc_result(id, call_result(error_text(e), true));
  }

  // The same id goes into the tool use and the tool result below, which ties the two messages
  // together.
  const std::string use_id = "toolu_tolvet_" + std::to_string(now_ns());
  record(engine, turn, "assistant", "assistant", Block::ToolUse{use_id, name, arguments});

  // The agent shows as working, and back to thinking, only while its turn runs: a call that ends
  // after the turn (stopped, failed) leaves the state the turn's end set.
  const std::shared_ptr<Hub> hub = hub_of(engine);
  Tolvet shown = engine;
  if (hub->turn(token)) shown.set_state(turn.agent_id, AgentState::working, activity_of(name, arguments));

  // An exception from the tool becomes an error outcome, so the result is still recorded and the
  // state still set back.
  tools::ToolOutcome out;
  try {
    out = plan_tool(engine, row, name, arguments, turn.chain);
  } catch (const std::exception& e) {
    out = tools::err(error_text(e));
  }

  record(engine, turn, "user", "tool", Block::ToolResult{use_id, name, out.text, out.is_error, out.peer});
  // Looked up afresh, since the turn may have ended while the tool ran.
  if (hub->turn(token)) shown.set_state(turn.agent_id, AgentState::thinking, "");
  return rpc_result(id, call_result(out.text, out.is_error));
}

// The loop variable is unsigned, so bytes from 0x80 up compare as large numbers and are refused.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

}  // namespace

std::string bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || !visible_ascii(*authorization)) return {};
  constexpr std::string_view kScheme = "Bearer ";
  // "Bearer abc" gives "abc" and "bearer abc" gives nothing. With two spaces, the second stays as
  // part of the token and the lookup then fails.
  if (!authorization->starts_with(kScheme)) return {};
  return std::string(authorization->substr(kScheme.size()));
}

tools::ToolOutcome plan_tool(const Tolvet& engine, const AgentRow& agent, std::string_view name, const Json& input,
                             const std::vector<std::int64_t>& chain) {
  return tools::run_inner(engine, agent, name, input, chain);
}

McpAnswer mcp(const Tolvet& engine, std::optional<std::string_view> authorization, const Json& body) {
  std::string token = bearer_token(authorization);
  // This is a copy, so it stays usable even if the pass is dropped during the call. A malformed
  // header yields an empty token, which finds no turn and so ends in 401 as well.
  std::optional<Turn> turn = hub_of(engine)->turn(token);
  if (!turn) {
    OPENSSL_cleanse(token.data(), token.size());
    return McpAnswer{401, std::nullopt};
  }
  const Json& id = member(body, "id");
  // Decided before the method is read, so a "tools/call" without an id runs no tool.
  if (id.is_null()) return McpAnswer{202, std::nullopt};
  const std::string method = text_member(body, "method");
  const Json& params = member(body, "params");
  Json answer;
  if (method == "initialize")
    answer = rpc_result(id, initialize(params));
  else if (method == "ping")
    answer = rpc_result(id, Json::object());
  else if (method == "tools/list")
    answer = tools_list(engine, *turn, id);
  else if (method == "tools/call")
    answer = tools_call(engine, *turn, token, params, id);
  else
    answer = rpc_error(id, "method not found");
  // Wiped only now, because tools_call needs the token to see whether the turn is still admitted.
  OPENSSL_cleanse(token.data(), token.size());
  return McpAnswer{200, std::move(answer)};
}

}  // namespace tolvet::claude_code
