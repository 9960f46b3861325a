#include "agents_home.hpp"
#include "connectors/grants.hpp"
#include "dispatch/hooks.hpp"
#include "dispatch/snapshot.hpp"
#include "rpc_calls.hpp"
#include "settings/vault.hpp"
#include "tools/connectors.hpp"
#include "tools/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// The engine as the program opens it, with its connector hooks.
class ConnectorRequests : public AgentsHomeTest {
 protected:
  ConnectorRequests() {
    open([this](EngineOptions& o) {
      dispatch::install_program_hooks(o.hooks);
      o.hooks.turn_runner = inbox.runner();
    });
  }
  ~ConnectorRequests() override {
    shut_down();
    for (const char* login : {"signin.google", "signin.google.write", "github", "github.write"})
      oauth::forget_access(login);
  }
  void put(const std::string& key, const std::string& value) { vault::put(home(), key, Secret(value)); }
  Json connectors() { return dispatch::snapshot(engine())["connectors"]; }

  Inbox inbox;
};

TEST_F(ConnectorRequests, PresetsListEverythingTheSettingsShow) {
  const Json a = call(engine(), R"({"op":"connector_presets","name":"ignored"})");
  ASSERT_EQ(a["presets"].size(), 17u);
  EXPECT_EQ(a["presets"][0]["name"], "github");
  EXPECT_FALSE(a["presets"][0].contains("headers"));
  EXPECT_EQ(a["presets"][16]["name"], "vercel");
  EXPECT_EQ(a["presets"][12]["own_address"], true);

  ASSERT_EQ(a["writes"].size(), 8u);
  EXPECT_EQ(a["writes"][4], (Json{{"connector", "gmail"}, {"name", "draft"}, {"title", "save a draft (never sends)"}}));

  ASSERT_EQ(a["write_help"].size(), 6u);
  for (const auto& w : a["writes"]) EXPECT_TRUE(a["write_help"].contains(w["connector"].get<std::string>()));
  EXPECT_EQ(a["write_help"]["slack"], "Allow writing with Slack (chat:write only), or paste a second token with chat:write.");

  ASSERT_EQ(a["providers"].size(), 6u);
  EXPECT_EQ(a["providers"][0]["name"], "google");
  EXPECT_EQ(a["providers"][0]["why_not"], "This build of Wendle has no Google sign-in yet.");
  EXPECT_EQ(a["providers"][1]["ready"], false);
  EXPECT_EQ(call(engine(), R"(["connector_presets"])"), a);
}

TEST_F(ConnectorRequests, SignOutForgetsBothSignInsAndTellsTheWindow) {
  put("signin.google", R"({"access_token": "t", "scopes": ["https://www.googleapis.com/auth/gmail.readonly"]})");
  put("signin.google.write", R"({"access_token": "t", "scopes": []})");
  put("signin.slack", R"({"provider": "slack", "access_token": "t"})");
  engine().db()->connector_set("gmail", "https://gmail.googleapis.com/gmail/v1");
  EXPECT_EQ(connectors()[0]["token"], true);

  EXPECT_EQ(refusal(engine(), R"({"op":"connector_sign_out","provider":"Google"})"), "no sign-in called Google");
  EXPECT_TRUE(vault::has(home(), "signin.google"));

  auto events = engine().subscribe();
  EXPECT_EQ(call(engine(), R"({"op":"connector_sign_out","provider":"google"})"), (Json{{"signed_out", "google"}}));
  EXPECT_FALSE(vault::has(home(), "signin.google"));
  EXPECT_FALSE(vault::has(home(), "signin.google.write"));
  EXPECT_TRUE(vault::has(home(), "signin.slack"));
  auto types = drain_types(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "roads"), types.end());
  EXPECT_EQ(connectors()[0]["token"], false);
  EXPECT_EQ(refusal(engine(), R"({"op":"connector_sign_in","name":"google"})"), "connector_sign_in is not available yet");
}

TEST_F(ConnectorRequests, TheSnapshotShowsEachConnector) {
  engine().db()->connector_set("github", "https://api.github.com");
  engine().db()->connector_set("my-api", "https://api.example.com/v2");
  put("github", "ghp_read");
  EXPECT_EQ(connectors(), (Json{{{"name", "github"},
                                 {"base_url", "https://api.github.com"},
                                 {"token", true},
                                 {"title", "GitHub"},
                                 {"sign_in", nullptr},
                                 {"via_sign_in", false},
                                 {"write", false}},
                                {{"name", "my-api"},
                                 {"base_url", "https://api.example.com/v2"},
                                 {"token", false},
                                 {"title", nullptr},
                                 {"sign_in", nullptr},
                                 {"via_sign_in", false},
                                 {"write", false}}}));
}

TEST_F(ConnectorRequests, AgentsWritesAreBuiltFromTheFixedActions) {
  AgentRow writer = hire("writer");
  auto write = [&](const std::string& name, const std::string& action, const Json& params) {
    return tools::connector_write(engine(), writer, name, action, params);
  };
  engine().db()->connector_set("github", "https://api.github.com/");
  engine().db()->connector_set("todoist", "https://api.todoist.com/rest/v2");
  const Json params = {{"repo", "octo/demo"}, {"number", 7}, {"body", "Thanks!"}};

  EXPECT_EQ(write("github", "send", params), tools::err("no action called send; github can: comment, open_issue"));
  EXPECT_EQ(write("todoist", "add", params), tools::err("no action called add; todoist has no write actions"));
  EXPECT_EQ(write("github", "comment", params),
            tools::err("github has no write access yet; ask the human to add it in Settings → Connectors"));
  put("github", "read-only");
  EXPECT_EQ(write("github", "comment", params),
            tools::err("github has no write access yet; ask the human to add it in Settings → Connectors"));

  put("github.write", "ghp_write");
  EXPECT_EQ(write("github", "comment", {{"repo", "octo"}, {"number", 7}, {"body", "x"}}),
            tools::err("repo should be owner/name. github comment takes: repo (owner/name), number (issue or pull "
                       "request number), body (the comment, in Markdown)"));
  EXPECT_EQ(write("github", "comment", {{"repo", "octo/demo"}, {"body", "x"}}),
            tools::err("comment needs number. github comment takes: repo (owner/name), number (issue or pull request "
                       "number), body (the comment, in Markdown)"));
  EXPECT_TRUE(engine().db()->petitions_open().empty());

  write("github", "comment", params);
  auto open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].detail, (Json{{"connector", "github"},
                                  {"action", "comment"},
                                  {"request",
                                   {{"method", "POST"},
                                    {"path", "/repos/octo/demo/issues/7/comments"},
                                    {"body", {{"body", "Thanks!"}}}}},
                                  {"url", "https://api.github.com/repos/octo/demo/issues/7/comments"}}));
  EXPECT_TRUE(open[0].ask.starts_with("WRITER comment on an issue or pull request on github: comment\nPOST "
                                      "https://api.github.com/repos/octo/demo/issues/7/comments\n"))
      << open[0].ask;
}

}  // namespace
