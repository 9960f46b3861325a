// The MCP endpoint over real loopback HTTP: authorization, JSON-RPC framing, the tools of a turn,
// and each tool call recorded in the agent's chat.
#include "agents_home.hpp"
#include "loopback_browser.hpp"
#include "mcp_client.hpp"
#include "plain_child.hpp"
#include "port_sockets.hpp"

#include "cli/endpoint.hpp"
#include "cli/hub.hpp"
#include "cli/mcp.hpp"
#include "engine/events.hpp"
#include "tools/catalogue.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

namespace tolvet::testing {
namespace {

using claude_code::Hub;
using claude_code::Pass;
using claude_code::Turn;

class McpEndpointTest : public AgentsHomeTest {
 protected:
  void SetUp() override {
    open([this](EngineOptions& o) {
      o.hooks.web_resolve = [this](const std::string& host, std::uint16_t) -> std::vector<std::string> {
        std::unique_lock lock(mu);
        resolving = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        throw Error("no such host " + host);
      };
    });
    helper = hire("helper", {"mail", "notes", "library", "web"});
    hub = claude_code::hub_of(engine());
    port = hub->port(engine());
  }
  void TearDown() override { release(); }

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  Turn turn_of(const AgentRow& a, std::vector<std::string> families) {
    Turn t;
    t.agent_id = a.id;
    t.session_id = engine().db()->current_session(a.id);
    t.tools = std::move(families);
    t.chain = {a.id};
    return t;
  }

  LocalReply post(const std::string& authorization, const Json& body) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    return local_request(port, "POST", "/mcp", headers, json::dump(body));
  }
  LocalReply call(const Pass& pass, const std::string& method, Json params = nullptr, Json id = 1) {
    Json body{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) body["params"] = std::move(params);
    return post("Bearer " + pass.token().expose(), body);
  }
  static Json result_of(const LocalReply& r) {
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.content_type, "application/json");
    Json j = json::parse(r.body);
    return j.value("result", Json());
  }

  AgentRow helper;
  std::shared_ptr<Hub> hub;
  std::uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool resolving = false, released = false;
};

TEST_F(McpEndpointTest, OnlyTheExactBearerFormOfAnAdmittedTokenIsLetIn) {
  Pass pass = hub->admit(turn_of(helper, {"notes"}));
  const std::string token = pass.token().expose();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case {
    std::string authorization;
    long status;
  };
  const std::vector<Case> cases = {
      {"", 401},
      {"bearer " + token, 401},
      {"BEARER " + token, 401},
      {"Bearer  " + token, 401},
      {"Bearer" + token, 401},
      {"Basic " + token, 401},
      {"Bearer " + token + "x", 401},
      {"Bearer " + token.substr(0, 31), 401},
      {"Bearer " + std::string(32, '0'), 401},
      {"Bearer " + token + "\xc3\xa9", 401},
      {"Bearer ", 401},
      {"Bearer " + token, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    auto r = post(c.authorization, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
    }
  }
  // A notification is refused the same way before it counts as one.
  auto wrong = post("Bearer " + std::string(32, 'a'), Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(wrong.status, 401);
}

TEST_F(McpEndpointTest, IdsComeBackAsReceivedAndNotificationsGetAnEmptyAccepted) {
  Pass pass = hub->admit(turn_of(helper, {"notes"}));
  const std::vector<Json> ids = {7, -3, 1.5, 18446744073709551615ull, "abc", "", true, false,
                                 Json::array({1, "x"}), Json{{"b", 1}, {"a", 2}}};
  for (const auto& id : ids) {
    SCOPED_TRACE(json::dump(id));
    auto r = call(pass, "ping", nullptr, id);
    ASSERT_EQ(r.status, 200) << r.error;
    Json j = json::parse(r.body);
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["jsonrpc"], "2.0");
    EXPECT_EQ(j["result"], Json::object());
  }
  for (const Json& body : {Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                           Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "tools/call"}}, Json::array(),
                           Json("text")}) {
    SCOPED_TRACE(json::dump(body));
    auto r = post("Bearer " + pass.token().expose(), body);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(McpEndpointTest, InitializeEchoesATextVersionAndAnswersInSortedOrder) {
  Pass pass = hub->admit(turn_of(helper, {"notes"}));
  auto plain = call(pass, "initialize");
  EXPECT_EQ(plain.body,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"tolvet","version":"0.2.8"}}})");
  struct Case {
    Json params;
    std::string version;
  };
  for (const auto& c : std::vector<Case>{{Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
                                         {Json{{"protocolVersion", 20250618}}, "2025-06-18"},
                                         {Json{{"protocolVersion", nullptr}}, "2025-06-18"},
                                         {Json::array({"2024-11-05"}), "2025-06-18"}}) {
    SCOPED_TRACE(json::dump(c.params));
    EXPECT_EQ(result_of(call(pass, "initialize", c.params))["protocolVersion"], c.version);
  }
  for (const Json& method : {Json("resources/list"), Json(""), Json(5)}) {
    Json body{{"jsonrpc", "2.0"}, {"id", "q"}, {"method", method}};
    auto r = post("Bearer " + pass.token().expose(), body);
    EXPECT_EQ(r.body, R"({"error":{"code":-32601,"message":"method not found"},"id":"q","jsonrpc":"2.0"})");
  }
}

TEST_F(McpEndpointTest, TheHttpLayerRefusesOtherMethodsPathsAndBodies) {
  Pass pass = hub->admit(turn_of(helper, {"notes"}));
  const std::string auth = "Authorization: Bearer " + pass.token().expose();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/mcp", {auth}, "", 405},
      {"PUT", "/mcp", {auth, "Content-Type: application/json"}, ping, 405},
      {"POST", "/other", {auth, "Content-Type: application/json"}, ping, 404},
      {"POST", "/mcp", {auth}, ping, 415},
      {"POST", "/mcp", {auth, "Content-Type: text/plain"}, ping, 415},
      {"POST", "/mcp", {auth, "Content-Type: application/json"}, "{not json", 400},
      {"POST", "/mcp", {"Content-Type: application/json"}, "{not json", 400},
      {"POST", "/mcp", {auth, "Content-Type: application/json; charset=utf-8"}, ping, 200},
      {"POST", "/mcp?x=1", {auth, "Content-Type: application/json"}, ping, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = local_request(port, c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status == 405 || c.status == 404) {
      EXPECT_EQ(r.body, "");
    }
  }
  // A body beyond the bound is refused without being read to its end.
  auto big = local_request(port, "POST", "/mcp", {auth, "Content-Type: application/json"},
                           std::string(claude_code::kMcpBodyMax + 1, ' '));
  EXPECT_EQ(big.status, 413) << big.error;
}

TEST_F(McpEndpointTest, ToolsListOffersTheTurnsFamiliesNotTheAgentsOwn) {
  Pass pass = hub->admit(turn_of(helper, {"notes", "web"}));
  Json tools = result_of(call(pass, "tools/list"))["tools"];
  AgentRow offered = helper;
  offered.tools = {"notes", "web"};
  const auto specs = tools::specs_for(offered);
  ASSERT_EQ(tools.size(), specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], specs[i].name);
    EXPECT_EQ(tools[i]["description"], specs[i].description);
    EXPECT_EQ(tools[i]["inputSchema"], specs[i].input_schema);
    EXPECT_EQ(tools[i].size(), 3u);
  }
  EXPECT_EQ(tools[0]["name"], "notes_write");
  for (const auto& t : tools) EXPECT_NE(t["name"], "ask");
}

TEST_F(McpEndpointTest, TwoTurnsShareThePortAndSeeTheirOwnTools) {
  AgentRow other = hire("other", {"mail"});
  Pass a = hub->admit(turn_of(helper, {"notes"}));
  Pass b = hub->admit(turn_of(other, {"mail"}));
  EXPECT_NE(a.token().expose(), b.token().expose());
  EXPECT_EQ(hub->port(engine()), port);
  EXPECT_EQ(result_of(call(a, "tools/list"))["tools"][0]["name"], "notes_write");
  EXPECT_EQ(result_of(call(b, "tools/list"))["tools"][0]["name"], "ask");
}

TEST_F(McpEndpointTest, ADroppedPassGets401OnEveryMethod) {
  std::string token;
  {
    Pass pass = hub->admit(turn_of(helper, {"notes"}));
    token = pass.token().expose();
    EXPECT_EQ(hub->size(), 1u);
    EXPECT_EQ(post("Bearer " + token, Json{{"id", 1}, {"method", "ping"}}).status, 200);
  }
  EXPECT_EQ(hub->size(), 0u);
  for (const char* method : {"initialize", "ping", "tools/list", "tools/call", "nothing"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(post("Bearer " + token, Json{{"id", 1}, {"method", method}}).status, 401);
  }
  EXPECT_EQ(post("Bearer " + token, Json{{"method", "notifications/initialized"}}).status, 401);
}

TEST_F(McpEndpointTest, ACallIsRecordedAsAToolUseAndAToolResultWithChatEvents) {
  Pass pass = hub->admit(turn_of(helper, {"notes"}));
  auto rx = engine().subscribe();
  const auto before = stored(helper.id).size();
  Json result = result_of(call(pass, "tools/call", Json{{"name", "notes_write"}, {"arguments", {{"body", "remember"}}}}));
  EXPECT_EQ(result["isError"], false);
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(engine().db()->notes(helper.id), "remember");

  auto messages = stored(helper.id);
  ASSERT_EQ(messages.size(), before + 2);
  const MessageRow& use = messages[before];
  const MessageRow& done = messages[before + 1];
  EXPECT_EQ(use.role, "assistant");
  EXPECT_EQ(use.kind, "assistant");
  EXPECT_EQ(use.text, "");
  ASSERT_EQ(use.blocks.size(), 1u);
  const auto* u = use.blocks[0].as<Block::ToolUse>();
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->id.starts_with("toolu_tolvet_"));
  EXPECT_GT(u->id.size(), std::string("toolu_tolvet_").size() + 15);
  EXPECT_EQ(u->id.find_first_not_of("0123456789", 13), std::string::npos);
  EXPECT_EQ(u->name, "notes_write");
  EXPECT_EQ(u->input, (Json{{"body", "remember"}}));
  EXPECT_EQ(done.role, "user");
  EXPECT_EQ(done.kind, "tool");
  ASSERT_EQ(done.blocks.size(), 1u);
  const auto* r = done.blocks[0].as<Block::ToolResult>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tool_use_id, u->id);
  EXPECT_EQ(r->name, "notes_write");
  EXPECT_EQ(r->content, result["content"][0]["text"]);
  EXPECT_FALSE(r->is_error);

  std::vector<std::string> seen;
  std::vector<std::pair<AgentState, std::string>> states;
  while (auto item = rx.try_recv()) {
    auto* e = std::get_if<Event>(&*item);
    if (!e) continue;
    if (auto* c = std::get_if<ev::Chat>(e)) {
      EXPECT_EQ(c->agent_id, helper.id);
      EXPECT_EQ(c->session_id, use.session_id);
      seen.push_back(c->items.empty() ? "" : c->items[0].kind);
    }
    if (auto* s = std::get_if<ev::AgentStateChanged>(e)) states.emplace_back(s->state, s->activity);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"tool", "result"}));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].first, AgentState::working);
  EXPECT_TRUE(states[0].second.starts_with("notes_write: ")) << states[0].second;
  EXPECT_EQ(states[1], std::make_pair(AgentState(AgentState::thinking), std::string()));
}

TEST_F(McpEndpointTest, ArgumentsThatAreNoObjectRunAsEmptyAndMailShowsTheAddressee) {
  Pass pass = hub->admit(turn_of(helper, {"mail", "notes"}));
  auto rx = engine().subscribe();
  struct Case {
    Json params;
    std::string activity;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "send"}, {"arguments", Json::array({1})}}, "writing to @?"},
      {Json{{"name", "ask"}}, "asking @?"},
      {Json{{"name", "ask"}, {"arguments", {{"to", 5}}}}, "asking @?"},
      {Json{{"name", "send"}, {"arguments", {{"to", "nobody"}, {"message", "hi"}}}}, "writing to @nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.params));
    auto before = stored(helper.id).size();
    Json result = result_of(call(pass, "tools/call", c.params));
    EXPECT_EQ(result["isError"], true);
    auto messages = stored(helper.id);
    ASSERT_EQ(messages.size(), before + 2);
    const auto* u = messages[before].blocks[0].as<Block::ToolUse>();
    ASSERT_NE(u, nullptr);
    const Json& given = c.params.contains("arguments") ? c.params["arguments"] : Json();
    EXPECT_EQ(u->input, given.is_object() ? given : Json::object());
    std::optional<std::string> working;
    while (auto item = rx.try_recv())
      if (auto* e = std::get_if<Event>(&*item))
        if (auto* s = std::get_if<ev::AgentStateChanged>(e))
          if (s->state == AgentState::working) working = s->activity;
    EXPECT_EQ(working, c.activity);
  }
  // No name: the executor refuses it as it refuses any tool outside the catalogue.
  Json nameless = result_of(call(pass, "tools/call", Json{{"arguments", Json::object()}}));
  EXPECT_EQ(nameless["isError"], true);
  EXPECT_EQ(stored(helper.id).back().blocks[0].as<Block::ToolResult>()->name, "");
}

TEST_F(McpEndpointTest, AGoneAgentRowIsAnErrorAndNothingIsStored) {
  Turn t = turn_of(helper, {"notes"});
  t.agent_id = 987654;  // no such row
  const auto before = engine().db()->messages(t.session_id).size();
  Pass pass = hub->admit(t);
  auto list = call(pass, "tools/list");
  Json j = json::parse(list.body);
  EXPECT_EQ(j["error"]["code"], -32601);
  EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
  EXPECT_FALSE(j.contains("result"));
  Json result = result_of(call(pass, "tools/call", Json{{"name", "notes_write"}, {"arguments", {{"body", "x"}}}}));
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"], j["error"]["message"]);
  EXPECT_EQ(engine().db()->messages(t.session_id).size(), before);
}

TEST_F(McpEndpointTest, ACallEndingAfterItsTurnLeavesTheAgentsStateAlone) {
  Pass* pass = new Pass(hub->admit(turn_of(helper, {"web"})));
  const std::string token = pass->token().expose();
  auto pending = std::async(std::launch::async, [&] {
    return post("Bearer " + token, Json{{"id", 1},
                                        {"method", "tools/call"},
                                        {"params", {{"name", "web_fetch"}, {"arguments", {{"url", "http://far.test/"}}}}}});
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return resolving; }));
  }
  EXPECT_EQ(engine().state_of(helper.id)->first, AgentState::working);
  // The turn ends (stopped or failed) and its end puts the agent at rest.
  delete pass;
  engine().set_state(helper.id, AgentState::at_rest, "");
  release();
  auto r = pending.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(json::parse(r.body)["result"]["isError"], true);
  EXPECT_EQ(engine().state_of(helper.id)->first, AgentState::at_rest);
  // The call's result is still recorded.
  EXPECT_NE(stored(helper.id).back().blocks[0].as<Block::ToolResult>(), nullptr);
}

TEST_F(McpEndpointTest, ShuttingDownClosesOpenConnections) {
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // Half a request: the endpoint waits for the rest when the engine goes.
  const std::string partial = "POST /mcp HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  release();
  shut_down();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kPatience.count())), 1);
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST_F(McpEndpointTest, ItsSocketsAreCloseOnExecAndReachNoChild) {
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // Answered, so accepted; the connection stays open after the answer.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kPatience.count())), 1);
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size), 0);

  const std::string listening = inode_of(port, kTcpListening);
  const std::string connection = inode_of(port, kTcpEstablished, ntohs(mine.sin_port));
  ASSERT_NE(listening, "");
  ASSERT_NE(connection, "");
  EXPECT_TRUE(close_on_exec(listening));
  EXPECT_TRUE(close_on_exec(connection));
  PlainChild child;
  ASSERT_TRUE(child.alive());
  EXPECT_EQ(descriptors_holding(std::to_string(child.pid()), inodes_on_port(port)), std::vector<int>{});
  ::close(fd);
}

TEST(McpBearer, TakesTheTextAfterTheExactScheme) {
  using claude_code::bearer_token;
  EXPECT_EQ(bearer_token(std::nullopt), "");
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("Bearer a\tb"), "a\tb");
  EXPECT_EQ(bearer_token("Bearer a\x01"), "");
  EXPECT_EQ(bearer_token("bearer abc"), "");
  EXPECT_EQ(bearer_token("Bearer  abc"), " abc");
}

}  // namespace
}  // namespace tolvet::testing
