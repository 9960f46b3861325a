/*
 * Checks connectors from both sides: the requests and snapshot the settings page uses, and the
 * reads and writes agents make through the tools. Most tests place rows and vault entries directly
 * and then look at the answer. An agent's write becomes an open petition that a human approves,
 * and the attempt is then logged; a read is refused or let through on the spot. Sign-ins run
 * against a fake token endpoint, with the test playing the browser on the loopback port. Ordering
 * matters there: the reply is queued before the browser returns, and the outcome is awaited before
 * the stored state is checked.
 */
#include "agents_home.hpp"
#include "connectors/grants.hpp"
#include "connectors/providers.hpp"
#include "connectors/service_calls.hpp"
#include "dispatch/hooks.hpp"
#include "dispatch/snapshot.hpp"
#include "event_drain.hpp"
#include "fake_provider.hpp"
#include "google_sign_in.hpp"
#include "loopback_browser.hpp"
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
  // The program's hooks go in first and the test's own replace two of them, so agents' turns go to
  // the inbox and addresses land in `opened`.
  ConnectorRequests() {
    open([this](EngineOptions& o) {
      dispatch::install_program_hooks(o.hooks);
      o.hooks.turn_runner = inbox.runner();
      o.hooks.open_address = [this](const std::string& address) {
        std::lock_guard lock(opened_mu);
        opened.push_back(address);
      };
    });
  }
  // Shutting down comes first because the hooks use `inbox` and `opened`, which are destroyed as
  // soon as this body ends.
  ~ConnectorRequests() override {
    shut_down();
    for (const char* login : {"signin.google", "signin.google.write", "github", "github.write"})
      oauth::forget_access(login);
  }
  // Writes to the vault without the checks of "connector_token", so a test can store malformed
  // tokens and whole sign-in records.
  void put(const std::string& key, const std::string& value) { vault::put(home(), key, Secret(value)); }
  // Takes a new snapshot on each call, so a change made just before is seen.
  Json connectors() { return dispatch::snapshot(engine())["connectors"]; }

  Inbox inbox;
  std::mutex opened_mu;
  std::vector<std::string> opened;
};

TEST_F(ConnectorRequests, PresetsListEverythingTheSettingsShow) {
  // The request takes no arguments; a stray name in it changes nothing.
  const Json a = call(engine(), R"({"op":"connector_presets","name":"ignored"})");
  // The page shows the presets in this order, so adding or moving one shifts the counts and
  // positions checked here.
  ASSERT_EQ(a["presets"].size(), 17u);
  EXPECT_EQ(a["presets"][0]["name"], "github");
  EXPECT_FALSE(a["presets"][0].contains("headers"));
  EXPECT_EQ(a["presets"][16]["name"], "vercel");
  EXPECT_EQ(a["presets"][12]["own_address"], true);

  ASSERT_EQ(a["writes"].size(), 8u);
  EXPECT_EQ(a["writes"][4], (Json{{"connector", "gmail"}, {"name", "draft"}, {"title", "save a draft (never sends)"}}));

  ASSERT_EQ(a["write_help"].size(), 6u);
  // Help is written per connector and not per action, which is why six texts serve eight writes.
  // Each write's connector must have one.
  for (const auto& w : a["writes"]) EXPECT_TRUE(a["write_help"].contains(w["connector"].get<std::string>()));
  EXPECT_EQ(a["write_help"]["slack"], "Allow writing with Slack (chat:write only), or paste a second token with chat:write.");

  ASSERT_EQ(a["providers"].size(), 6u);
  EXPECT_EQ(a["providers"][0]["name"], "google");
  EXPECT_EQ(a["providers"][0]["why_not"], "This build of Wendle has no Google sign-in yet.");
  EXPECT_EQ(a["providers"][1]["ready"], false);
  // The request may also come as an array that starts with the operation's name, and the answer is
  // the same.
  EXPECT_EQ(call(engine(), R"(["connector_presets"])"), a);
}

// The read and the write sign-in of one provider are two vault entries; signing out has to take
// both and leave other providers alone.
TEST_F(ConnectorRequests, SignOutForgetsBothSignInsAndTellsTheWindow) {
  put("signin.google", R"({"access_token": "t", "scopes": ["https://www.googleapis.com/auth/gmail.readonly"]})");
  put("signin.google.write", R"({"access_token": "t", "scopes": []})");
  put("signin.slack", R"({"provider": "slack", "access_token": "t"})");
  engine().db()->connector_set("gmail", "https://gmail.googleapis.com/gmail/v1");
  // Gmail has no token of its own here. The sign-in counts as one because its scopes include
  // reading Gmail.
  EXPECT_EQ(connectors()[0]["token"], true);

  // The provider goes by its lowercase name, so "Google" is refused before anything is removed.
  EXPECT_EQ(refusal(engine(), R"({"op":"connector_sign_out","provider":"Google"})"), "no sign-in called Google");
  EXPECT_TRUE(vault::has(home(), "signin.google"));

  auto events = engine().subscribe();
  EXPECT_EQ(call(engine(), R"({"op":"connector_sign_out","provider":"google"})"), (Json{{"signed_out", "google"}}));
  EXPECT_FALSE(vault::has(home(), "signin.google"));
  EXPECT_FALSE(vault::has(home(), "signin.google.write"));
  EXPECT_TRUE(vault::has(home(), "signin.slack"));
  auto types = drain_types(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "roads"), types.end());
  // The gmail row is still listed after signing out; just its token is gone.
  EXPECT_EQ(connectors()[0]["token"], false);
}

TEST_F(ConnectorRequests, TheSnapshotShowsEachConnector) {
  engine().db()->connector_set("github", "https://api.github.com");
  engine().db()->connector_set("my-api", "https://api.example.com/v2");
  put("github", "ghp_read");
  // A pasted token sets "token" but not "via_sign_in", and without "github.write" the "write"
  // member stays false. A connector with no preset has a null title.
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
  // The closing slash is deliberate: the address in the petition below must still have a single
  // slash before "repos".
  engine().db()->connector_set("github", "https://api.github.com/");
  engine().db()->connector_set("todoist", "https://api.todoist.com/rest/v2");
  const Json params = {{"repo", "octo/demo"}, {"number", 7}, {"body", "Thanks!"}};

  // An unknown action is answered with the actions that exist, so the agent can correct itself.
  EXPECT_EQ(write("github", "send", params), tools::err("no action called send; github can: comment, open_issue"));
  EXPECT_EQ(write("todoist", "add", params), tools::err("no action called add; todoist has no write actions"));
  EXPECT_EQ(write("github", "comment", params),
            tools::err("github has no write access yet; ask the human to add it in Settings → Connectors"));
  // A read token does not open writing: the answer is the same as with no token at all.
  put("github", "read-only");
  EXPECT_EQ(write("github", "comment", params),
            tools::err("github has no write access yet; ask the human to add it in Settings → Connectors"));

  put("github.write", "ghp_write");
  // With the write login in place the parameters are checked next, and each refusal repeats what
  // the action takes.
  EXPECT_EQ(write("github", "comment", {{"repo", "octo"}, {"number", 7}, {"body", "x"}}),
            tools::err("repo should be owner/name. github comment takes: repo (owner/name), number (issue or pull "
                       "request number), body (the comment, in Markdown)"));
  EXPECT_EQ(write("github", "comment", {{"repo", "octo/demo"}, {"body", "x"}}),
            tools::err("comment needs number. github comment takes: repo (owner/name), number (issue or pull request "
                       "number), body (the comment, in Markdown)"));
  // None of the refused calls reached the human; a petition is opened only by a request that could
  // be sent.
  EXPECT_TRUE(engine().db()->petitions_open().empty());

  write("github", "comment", params);
  auto open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  // The petition holds the finished request: the repo and number have become the path, the comment
  // has become the body, and the full address is spelled out. The human approves exactly this.
  EXPECT_EQ(open[0].detail, (Json{{"connector", "github"},
                                  {"action", "comment"},
                                  {"request",
                                   {{"method", "POST"},
                                    {"path", "/repos/octo/demo/issues/7/comments"},
                                    {"body", {{"body", "Thanks!"}}}}},
                                  {"url", "https://api.github.com/repos/octo/demo/issues/7/comments"}}));
  // Compared by its beginning, which names the agent, the action and the address.
  EXPECT_TRUE(open[0].ask.starts_with("WRITER comment on an issue or pull request on github: comment\nPOST "
                                      "https://api.github.com/repos/octo/demo/issues/7/comments\n"))
      << open[0].ask;
}

TEST_F(ConnectorRequests, AgentsReadsAreGuardedAndCarryTheirLogin) {
  AgentRow reader = hire("reader");
  // A null body stands for a plain read, the usual case.
  auto read = [&](const std::string& name, const std::string& path, const Json& body = nullptr) {
    return tools::connector_read(engine(), reader, name, path, body);
  };
  EXPECT_EQ(read("github", "/user"), tools::err("no connector called github; connectors: none are set up yet"));
  engine().db()->connector_set("github", "https://api.github.com");
  engine().db()->connector_set("notion", "https://api.notion.com");
  engine().db()->connector_set("jira", "https://example.atlassian.net/rest/api/3");
  engine().db()->connector_set("gmail", "https://gmail.googleapis.com/gmail/v1");

  // "/" on a preset shows how to read it, without a request or a login.
  EXPECT_EQ(read("github", " / "), tools::ok("GitHub at https://api.github.com. Try: /user/repos?sort=updated"));

  // No login is stored yet, and still the first cases are refused for their path or body: those
  // checks come before the one for a token. Only the well-formed paths at the end hear that the
  // token is missing.
  const std::vector<std::tuple<std::string, std::string, Json, std::string>> refusals = {
      {"github", "repos/a/b", nullptr, "give a path that starts with / on the connector, such as /repos/owner/name"},
      {"github", "/a/%2e%2e/b", nullptr, "give a plain path, without encoded dots, slashes or control characters"},
      {"github", "/search/issues", Json{{"q", "x"}}, "github only takes plain reads; leave out the body"},
      {"notion", "/v1/pages", Json{{"query", "x"}},
       "on notion, a body only goes with POST /v1/search or /v1/databases/<id>/query"},
      // The part after "#" is never sent: this would be a POST to the collection, which creates.
      {"notion", "/v1/databases/#/query", Json{{"query", "x"}}, "give a path without \"#\": what follows it is never sent"},
      {"notion", "/v1/databases/./query", Json{{"query", "x"}},
       "on notion, a body only goes with POST /v1/search or /v1/databases/<id>/query"},
      {"github", "/user", nullptr, "github has no token yet; the human adds it in Settings → Connectors"},
      {"gmail", "/users/me/messages", nullptr, "gmail has no token yet; the human adds it in Settings → Connectors"},
  };
  for (const auto& [name, path, body, want] : refusals) EXPECT_EQ(read(name, path, body), tools::err(want)) << path;

  // Jira needs an email and a token joined by a colon, so a token without one is refused when it
  // is used.
  put("jira", "no-colon-token");
  EXPECT_EQ(read("jira", "/myself"), tools::err("jira's token should be saved as email:token"));
  // Being signed in is not enough: the scopes are empty, so the sign-in does not cover gmail.
  put("signin.google", R"({"provider": "google", "access_token": "t", "scopes": []})");
  EXPECT_EQ(read("gmail", "/users/me/messages"),
            tools::err("the sign-in doesn't include gmail; the human signs in again and leaves it ticked"));
}

TEST_F(ConnectorRequests, AnApprovedWriteNeedsItsWriteLoginStill) {
  AgentRow writer = hire("writer");
  engine().db()->connector_set("github", "https://api.github.com");
  put("github.write", "ghp_write");
  // The write login is still there at this point, so the call passes its checks and leaves a
  // petition.
  tools::connector_write(engine(), writer, "github", "comment", {{"repo", "octo/demo"}, {"number", 7}, {"body", "Hi"}});
  auto open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  // The write login went away before the human approved.
  vault::remove(home(), "github.write");
  // The login is looked up again on approval, so what held when the petition was opened is not
  // relied on.
  engine().answer(open[0].id, "approve", "");
  auto log = engine().db()->connector_log("github", 10);
  ASSERT_EQ(log.size(), 1u);
  // 0 is no HTTP status: the attempt is logged although no answer came from the service. The
  // petition is closed all the same and does not come back to the human.
  EXPECT_EQ(log[0]["status"], 0);
  EXPECT_TRUE(engine().db()->petitions_open().empty());
}

TEST_F(ConnectorRequests, SignInOpensTheBrowserAndAddsTheProvidersConnectors) {
  FakeProvider token;
  GoogleSignInSettings google(token.base_url() + "/token");

  // Two refusals: github is a connector but has no sign-in, while microsoft is a known provider
  // that this build can't use. Neither opens an address.
  EXPECT_EQ(refusal(engine(), R"({"op":"connector_sign_in","name":"github"})"), "Wendle can't sign in to github");
  EXPECT_EQ(refusal(engine(), R"({"op":"connector_sign_in","name":"microsoft"})"),
            "This build of Wendle has no Microsoft 365 sign-in yet.");
  EXPECT_TRUE(opened.empty());

  // The closing slash differs from the preset's address, so the comparison below can tell a row
  // that was kept from one that was written again.
  engine().db()->connector_set("gmail", "https://gmail.googleapis.com/gmail/v1/");
  auto events = engine().subscribe();
  const Json answer = call(engine(), R"({"op":"connector_sign_in","name":"gmail"})");
  const std::string url = answer["url"].get<std::string>();
  ASSERT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=google-client&")) << url;
  {
    // The hook fills the list under the same mutex, possibly from another thread.
    std::lock_guard lock(opened_mu);
    EXPECT_EQ(opened, std::vector<std::string>{url});
  }
  token.push(ScriptedReply::json(200, {{"access_token", "ya29.t"}, {"refresh_token", "1//r"}, {"expires_in", 3599}}));
  EXPECT_EQ(browse(port_of(url), "/?code=c&state=" + state_of(url)),
            page("Wendle is connected. You can close this tab."));
  // "roads" stands for success; a failed sign-in gives the text of its notice instead. Waiting for
  // it here means the sign-in is over before the vault and the rows are read.
  EXPECT_EQ(sign_in_outcome(events), "roads");
  EXPECT_TRUE(vault::has(home(), "signin.google"));
  // The provider's connectors are added; the one already there keeps its address.
  auto rows = engine().db()->connectors();
  std::map<std::string, std::string> by_name(rows.begin(), rows.end());
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{
                         {"gmail", "https://gmail.googleapis.com/gmail/v1/"},
                         {"google-calendar", "https://www.googleapis.com/calendar/v3"},
                         {"google-docs", "https://docs.googleapis.com/v1"},
                         {"google-drive", "https://www.googleapis.com/drive/v3"},
                         {"google-sheets", "https://sheets.googleapis.com/v4"},
                         {"google-tasks", "https://tasks.googleapis.com/tasks/v1"},
                     }));

  // A sign-in the browser cancels ends in a notice; nothing is stored.
  const std::string second = call(engine(), R"({"op":"connector_sign_in","name":"google","write":true})")["url"];
  browse(port_of(second), "/?error=access_denied&state=" + state_of(second));
  EXPECT_EQ(sign_in_outcome(events), "Google sign-in: the sign-in was cancelled");
  EXPECT_FALSE(vault::has(home(), "signin.google.write"));
}

// Shutting down ends a sign-in still waiting for its browser, without a notice.
TEST_F(ConnectorRequests, ShutdownEndsAWaitingSignIn) {
  GoogleSignInSettings google;
  const std::string url = call(engine(), R"({"op":"connector_sign_in","name":"google"})")["url"];
  // Subscribed after the sign-in began, so the drained events are those told from here on,
  // shutdown included.
  auto events = engine().subscribe();
  shut_down();
  for (const auto& e : drain(events)) EXPECT_FALSE(std::holds_alternative<ev::Notice>(e));
  // The port that waited for the browser is closed with the engine, so a browser that returns late
  // finds no listener.
  EXPECT_EQ(browse(port_of(url), "/?code=c&state=" + state_of(url)), "refused");
}

}  // namespace
