/*
 * Drives the connector requests of a running engine and checks what each leaves behind in the
 * database, the vault, the event stream and the snapshot. A connector is a database row; its
 * tokens live in the vault under the connector's name and the name with ".write", and a grant ties
 * it to a project for one run. Requests go in through call or refusal, and a Roads event is taken
 * as the sign that connectors or tokens changed. Tests subscribe before the request they watch,
 * since the events are drained afterwards.
 */
#include "agents_home.hpp"
#include "connectors/grants.hpp"
#include "connectors/providers.hpp"
#include "connectors/service_calls.hpp"
#include "dispatch/hooks.hpp"
#include "event_drain.hpp"
#include "fake_provider.hpp"
#include "google_sign_in.hpp"
#include "loopback_browser.hpp"
#include "rpc_calls.hpp"
#include "settings/vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// Adding connectors, their tokens, their write log and the session grants, through the request
// channel with the vault in file mode.
class ConnectorGrants : public AgentsHomeTest {
 protected:
  // The address hook is set after install_program_hooks so that it is the one that stays: a
  // sign-in then records its address here and opens no real browser.
  ConnectorGrants() {
    open([this](EngineOptions& o) {
      dispatch::install_program_hooks(o.hooks);
      o.hooks.open_address = [this](const std::string& address) {
        // The hook and the test body may run on different threads, so the list is written under
        // the mutex.
        std::lock_guard lock(opened_mu);
        opened.push_back(address);
      };
    });
  }
  // The engine is shut down first because its hook holds `this` and writes to members that are
  // destroyed right after this body. The access kept per login is reached without an engine, so it
  // is dropped here to keep it from the next test.
  ~ConnectorGrants() override {
    shut_down();
    for (const char* login : {"github", "github.write", "sentry", "signin.google"}) oauth::forget_access(login);
  }

  // A map sorts by name, so comparisons don't depend on the order in which the database lists the
  // rows.
  std::map<std::string, std::string> rows() {
    auto list = engine().db()->connectors();
    return {list.begin(), list.end()};
  }
  // Gives the secret as plain text for comparing, or nullopt when the vault has no entry under the
  // key.
  std::optional<std::string> vaulted(const std::string& key) {
    auto s = vault::get(home(), key);
    if (!s) return std::nullopt;
    return s->expose();
  }
  // The run a grant belongs to is not part of the condition, so grants of earlier runs are counted
  // too. The result can be dereferenced because count(*) yields a row even when nothing matches.
  std::int64_t grant_count(std::int64_t project, const std::string& value) {
    auto db = engine().db();
    return *db->one<std::int64_t>("SELECT count(*) FROM grants WHERE project_id=? AND kind='service' AND value=?",
                                  project, value);
  }
  static bool has_roads(const std::vector<Event>& events) { return !only<ev::Roads>(events).empty(); }

  std::mutex opened_mu;
  std::vector<std::string> opened;
};

// Each case breaks a rule and expects the exact sentence, which shows which check spoke first.
TEST_F(ConnectorGrants, SetRefusesInItsCheckOrderAndStoresNothing) {
  struct Case {
    std::string request, text;
  };
  // Every character is allowed here, so it is the length of 41 that gets the name refused.
  const std::string long_name(41, 'a');
  // The name is checked before the address: "GitHub" comes without one and "my_api" with a good
  // one, yet both get the sentence about names. An address that is blank or null counts as
  // missing. A login is refused with or without a password, as `me:pw@` and `ghp_x@` show.
  const Case cases[] = {
      {R"({"op":"connector_set","name":"GitHub"})", "a connector's name is short lowercase letters, digits and dashes"},
      {R"({"op":"connector_set","name":""})", "a connector's name is short lowercase letters, digits and dashes"},
      {R"({"op":"connector_set","name":"my_api","base_url":"https://api.example.com"})",
       "a connector's name is short lowercase letters, digits and dashes"},
      {R"({"op":"connector_set","name":")" + long_name + R"(","base_url":"https://x.example.com"})",
       "a connector's name is short lowercase letters, digits and dashes"},
      // A name with no preset, and a preset that asks for the user's own address, need one.
      {R"({"op":"connector_set","name":"my-api"})", "give my-api's https address"},
      {R"({"op":"connector_set","name":"my-api","base_url":"  \t "})", "give my-api's https address"},
      {R"({"op":"connector_set","name":"jira"})", "give jira's https address"},
      {R"({"op":"connector_set","name":"jira","base_url":null})", "give jira's https address"},
      {R"({"op":"connector_set","name":"my-api","base_url":"api.example.com"})",
       "give the connector's full https address"},
      {R"({"op":"connector_set","name":"github","base_url":"http://api.github.com"})",
       "a connector's address must be https"},
      {R"({"op":"connector_set","name":"my-api","base_url":"https://me:pw@api.example.com"})",
       "a connector's address can't carry a login; add the token separately"},
      {R"({"op":"connector_set","name":"my-api","base_url":"https://ghp_x@api.example.com"})",
       "a connector's address can't carry a login; add the token separately"},
  };
  // Subscribed before the loop, so one look at the events and the rows afterwards speaks for all
  // the cases.
  auto events = engine().subscribe();
  for (const auto& c : cases) EXPECT_EQ(refusal(engine(), c.request), c.text) << c.request;
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(has_roads(drain(events)));
}

TEST_F(ConnectorGrants, SetTakesThePresetsAddressOrTheOneGiven) {
  auto events = engine().subscribe();
  EXPECT_EQ(call(engine(), R"({"op":"connector_set","name":"github"})"), (Json{{"set", "github"}}));
  EXPECT_TRUE(has_roads(drain(events)));
  // The blanks around the address are dropped before it is stored; the row compared below begins
  // at "https" and ends at "3".
  EXPECT_EQ(call(engine(), R"({"op":"connector_set","name":"jira","base_url":"  https://me.atlassian.net/rest/api/3 "})"),
            (Json{{"set", "jira"}}));
  EXPECT_EQ(call(engine(), R"({"op":"connector_set","name":"my-api","base_url":"https://api.example.com/v2"})"),
            (Json{{"set", "my-api"}}));
  // A blank address falls back on the preset's.
  EXPECT_EQ(call(engine(), R"({"op":"connector_set","name":"sentry","base_url":"   "})"), (Json{{"set", "sentry"}}));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"github", "https://api.github.com"},
                                                        {"jira", "https://me.atlassian.net/rest/api/3"},
                                                        {"my-api", "https://api.example.com/v2"},
                                                        {"sentry", "https://sentry.io/api/0"}}));
  // Setting again moves the address.
  call(engine(), R"({"op":"connector_set","name":"github","base_url":"https://ghe.example.com/api/v3"})");
  // The row is replaced and not doubled: the name is the key, and the address given wins over the
  // preset's.
  EXPECT_EQ(rows()["github"], "https://ghe.example.com/api/v3");
}

TEST_F(ConnectorGrants, TokensAreStoredAsPastedAndNeverEchoed) {
  struct Case {
    std::string request, text;
  };
  // Without a row there is no place for a token. The name is repeated as it was sent, so "GitHub"
  // is not folded to "github".
  const Case refused[] = {
      {R"({"op":"connector_token","name":"sentry","token":"sntrys_x"})", "add sentry first"},
      {R"({"op":"connector_token","name":"GitHub","token":"ghp_x"})", "add GitHub first"},
  };
  for (const auto& c : refused) EXPECT_EQ(refusal(engine(), c.request), c.text) << c.request;

  call(engine(), R"({"op":"connector_set","name":"sentry"})");
  call(engine(), R"({"op":"connector_set","name":"github"})");
  auto events = engine().subscribe();
  // The blank check comes before the write check: the third case asks for a write token on sentry,
  // which has no write actions, and is still told to paste the token. Only the fourth, with a real
  // token, hears about write actions.
  const Case after_adding[] = {
      {R"({"op":"connector_token","name":"sentry","token":""})", "paste the token"},
      {R"({"op":"connector_token","name":"sentry","token":" \t\n "})", "paste the token"},
      {R"({"op":"connector_token","name":"sentry","token":" \t ","write":true})", "paste the token"},
      {R"({"op":"connector_token","name":"sentry","token":"sntrys_x","write":true})", "sentry has no write actions"},
  };
  for (const auto& c : after_adding) EXPECT_EQ(refusal(engine(), c.request), c.text) << c.request;
  // Refused tokens tell the window nothing and leave both vault keys of sentry empty.
  EXPECT_FALSE(has_roads(drain(events)));
  EXPECT_FALSE(vault::has(home(), "sentry"));
  EXPECT_FALSE(vault::has(home(), "sentry.write"));

  // The token goes to the vault as pasted; the vault itself keeps every secret without the blanks
  // around it, and nothing inside it changes.
  const std::string secret_read = "  sntrys_READ 7f3a:+/= ";
  const std::string secret_write = "ghp_WRITE-91bc";
  EXPECT_EQ(call(engine(), R"({"op":"connector_token","name":"sentry","token":")" + secret_read + R"("})"),
            (Json{{"saved", "sentry"}}));
  EXPECT_EQ(call(engine(), R"({"op":"connector_token","name":"github","token":")" + secret_write + R"(","write":true})"),
            (Json{{"saved", "github"}}));
  // Saved after the write token on purpose: the two lie under separate keys, so the read token
  // must not replace "github.write".
  EXPECT_EQ(call(engine(), R"({"op":"connector_token","name":"github","token":"ghp_READ","write":false})"),
            (Json{{"saved", "github"}}));
  EXPECT_EQ(vaulted("sentry"), "sntrys_READ 7f3a:+/=");
  EXPECT_EQ(vaulted("github.write"), secret_write);
  EXPECT_EQ(vaulted("github"), "ghp_READ");

  // The tokens reach no event, and the snapshot only says a token is there.
  const auto told = drain(events);
  // Makes sure there are events to search; on an empty list the loop below would pass without
  // checking anything.
  EXPECT_TRUE(has_roads(told));
  for (const auto& e : told) {
    const std::string text = event_json(e).dump();
    EXPECT_EQ(text.find("sntrys_READ"), std::string::npos) << text;
    EXPECT_EQ(text.find("ghp_WRITE"), std::string::npos) << text;
  }
  const std::string snap = call(engine(), R"({"op":"snapshot"})").dump();
  EXPECT_EQ(snap.find("sntrys_READ"), std::string::npos);
  EXPECT_EQ(snap.find("ghp_WRITE"), std::string::npos);
}

TEST_F(ConnectorGrants, RemoveTakesTheRowAndBothTokensButKeepsTheLog) {
  call(engine(), R"({"op":"connector_set","name":"github"})");
  call(engine(), R"({"op":"connector_token","name":"github","token":"ghp_r"})");
  call(engine(), R"({"op":"connector_token","name":"github","token":"ghp_w","write":true})");
  // The log entry is written straight to the database, so no real write to the service is needed.
  engine().db()->connector_log_add("github", "comment", std::string("quill"), 201, "commented on #4");

  auto events = engine().subscribe();
  // Names that no connector can have are refused, and the row and token of github are untouched
  // afterwards. A well-formed name that has no row is accepted instead, as the last request of
  // this test shows.
  for (const char* name : {"GitHub", "git hub", "", "../github"})
    EXPECT_EQ(refusal(engine(), std::string(R"({"op":"connector_remove","name":")") + name + R"("})"),
              std::string("no connector called ") + name);
  EXPECT_FALSE(has_roads(drain(events)));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(vault::has(home(), "github"));

  EXPECT_EQ(call(engine(), R"({"op":"connector_remove","name":"github"})"), (Json{{"removed", "github"}}));
  EXPECT_TRUE(has_roads(drain(events)));
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(vault::has(home(), "github"));
  EXPECT_FALSE(vault::has(home(), "github.write"));
  // The log is found by the connector's name and not through its row, so it can still be read once
  // the row is gone.
  EXPECT_EQ(call(engine(), R"({"op":"connector_log","name":"github"})")["writes"].size(), 1u);
  // Removing a connector that is not there is no error.
  EXPECT_EQ(call(engine(), R"({"op":"connector_remove","name":"github"})"), (Json{{"removed", "github"}}));
}

TEST_F(ConnectorGrants, TheLogAnswersTheTwentyNewestEntries) {
  // A connector that was never added has an empty log; asking for it is not refused.
  EXPECT_EQ(call(engine(), R"({"op":"connector_log","name":"github"})"), (Json{{"writes", Json::array()}}));
  // Odd entries carry the agent and even ones none, and the last one has status 403. Entry 25
  // therefore comes first with "quill" and 403, and entry 24 follows with a null agent.
  for (int i = 1; i <= 25; ++i)
    engine().db()->connector_log_add("github", "comment", i % 2 ? std::optional<std::string>("quill") : std::nullopt,
                                     i == 25 ? 403 : 201, "entry " + std::to_string(i));
  // This is the newest entry of all, so it would take the first place if the log were not limited
  // to the connector asked for.
  engine().db()->connector_log_add("slack", "post", std::string("mayor"), 200, "other connector");
  const Json writes = call(engine(), R"({"op":"connector_log","name":"github"})")["writes"];
  ASSERT_EQ(writes.size(), 20u);
  EXPECT_EQ(writes[0]["summary"], "entry 25");
  EXPECT_EQ(writes[0]["status"], 403);
  EXPECT_EQ(writes[0]["agent"], "quill");
  EXPECT_EQ(writes[1]["agent"], nullptr);
  // Twenty entries counted down from 25 end at 25 - 19 = 6.
  EXPECT_EQ(writes[19]["summary"], "entry 6");
  std::vector<std::string> members;
  for (const auto& [k, v] : writes[0].items()) members.push_back(k);
  // The full list of member names is compared, so a member added to or dropped from the log's
  // answer shows up here.
  EXPECT_EQ(members, (std::vector<std::string>{"action", "agent", "at", "status", "summary"}));
}

// Works with two projects to show that granting and revoking touch one project at a time.
TEST_F(ConnectorGrants, GrantsLastOneRunOnTheGeneralProjectUnlessOneIsNamed) {
  EXPECT_EQ(refusal(engine(), R"({"op":"grant_service","connector":"github"})"), "no connector called github");
  call(engine(), R"({"op":"connector_set","name":"github"})");
  // The first project listed is the general one, which requests without a project_id fall back on.
  const std::int64_t general = call(engine(), R"({"op":"projects"})")[0]["id"];
  const std::int64_t other = call(engine(), R"({"op":"create_project","name":"Garden"})")["id"];

  EXPECT_EQ(call(engine(), R"({"op":"grant_service","connector":"github"})"), (Json{{"project_id", general}}));
  // Granting again within the same run gives the same answer and adds no second row; the count
  // below stays at 1.
  EXPECT_EQ(call(engine(), R"({"op":"grant_service","connector":"github"})"), (Json{{"project_id", general}}));
  EXPECT_EQ(grant_count(general, "github"), 1);
  const auto granted = engine().db()->grants(general, engine().boot_id());
  EXPECT_EQ(granted, (std::vector<std::pair<std::string, std::string>>{{"service", "github"}}));
  EXPECT_EQ(call(engine(), R"({"op":"grant_service","connector":"github","project_id":)" + std::to_string(other) + "}"),
            (Json{{"project_id", other}}));
  EXPECT_EQ(grant_count(other, "github"), 1);

  // A grant of an earlier run goes too when the service is revoked.
  engine().db()->grant_add(general, "service", "github", "an-earlier-boot");
  EXPECT_EQ(grant_count(general, "github"), 2);
  const Json none_kept{{"kept", {{"agent_notes", Json::array()}, {"notes", Json::array()}}}};
  EXPECT_EQ(call(engine(), R"({"op":"revoke_service","connector":"github"})"), none_kept);
  EXPECT_EQ(grant_count(general, "github"), 0);
  // A revoke without a project means the general project and not every project, so the other one
  // keeps its grant until it is named.
  EXPECT_EQ(grant_count(other, "github"), 1);
  EXPECT_EQ(call(engine(), R"({"op":"revoke_service","connector":"github","project_id":)" + std::to_string(other) + "}"),
            none_kept);
  EXPECT_EQ(grant_count(other, "github"), 0);
}

TEST_F(ConnectorGrants, RevokeAndPurgeRefuseNamesNoConnectorCanHave) {
  struct Case {
    std::string op, name;
  };
  // The names include "%", which SQL's LIKE would read as matching everything, and a whole mark of
  // the kind that notes carry, as in the next test. Both must be refused as names before any
  // lookup.
  const Case cases[] = {{"revoke_service", "GitHub"}, {"revoke_service", "%"},        {"revoke_service", ""},
                        {"purge_copies", "GitHub"},   {"purge_copies", "git_hub"},   {"purge_copies", ""},
                        {"purge_copies", "library note #1 (github)"}};
  const std::int64_t town = engine().current_tolvet();
  const std::int64_t note = engine().db()->library_add(town, "Kept", "body", "", "quill");
  // The mark is exactly "GitHub", so a purge that went by the raw name would find this note and
  // delete it. The note's survival shows that the refusal comes first.
  engine().db()->kv_set("library_read:" + std::to_string(note), "GitHub");
  for (const auto& c : cases)
    EXPECT_EQ(refusal(engine(), R"({"op":")" + c.op + R"(","connector":")" + c.name + R"("})"),
              "no connector called " + c.name)
        << c.op << " " << c.name;
  EXPECT_TRUE(engine().db()->library_get(note).has_value());
}

TEST_F(ConnectorGrants, RevokeAnswersTheKeptCopiesAndPurgeRemovesOnlyThose) {
  const std::int64_t town = engine().current_tolvet();
  const AgentRow quill = hire("quill");
  // Adds a note and records under "library_read:" and its id what was read to write it. Revoke and
  // purge find copies by this mark, not by the note's title or text.
  auto db_note = [&](const std::string& title, const std::string& mark) {
    const std::int64_t id = engine().db()->library_add(town, title, "body", "", "quill");
    engine().db()->kv_set("library_read:" + std::to_string(id), mark);
    return id;
  };
  const std::int64_t from_github = db_note("Issues digest", "github");
  // A copy at second hand: the mark points to the first note and names the connector in brackets,
  // and that is enough to count as coming from github.
  const std::int64_t carried = db_note("Summary", "library note #" + std::to_string(from_github) + " (github)");
  const std::int64_t from_gitlab = db_note("Merge requests", "gitlab");
  // The mark begins with "github" but names another connector, so matching by prefix would delete
  // too much.
  const std::int64_t look_alike = db_note("Enterprise", "github-enterprise");
  engine().db()->set_notes(quill.id, "kept from github");
  // An agent's own notes have their mark under "notes_read:" and the agent's id, apart from the
  // library's.
  engine().db()->kv_set("notes_read:" + std::to_string(quill.id), "github");

  // The name has to be well formed but the connector need not exist: sentry was never added, and
  // the answer is 0, not a refusal.
  EXPECT_EQ(call(engine(), R"({"op":"purge_copies","connector":"sentry"})"), (Json{{"removed", 0}}));
  // There is no github row or grant here either. Revoking still answers with the copies and
  // removes none of them, which leaves that choice to the purge.
  const Json kept = call(engine(), R"({"op":"revoke_service","connector":"github"})")["kept"];
  EXPECT_EQ(kept, (Json{{"agent_notes", {quill.id}},
                        {"notes", {{{"id", from_github}, {"title", "Issues digest"}}, {{"id", carried}, {"title", "Summary"}}}}}));

  // Two library notes and one agent's notes make three.
  EXPECT_EQ(call(engine(), R"({"op":"purge_copies","connector":"github"})"), (Json{{"removed", 3}}));
  EXPECT_FALSE(engine().db()->library_get(from_github).has_value());
  EXPECT_FALSE(engine().db()->library_get(carried).has_value());
  EXPECT_TRUE(engine().db()->library_get(from_gitlab).has_value());
  EXPECT_TRUE(engine().db()->library_get(look_alike).has_value());
  // The agent's notes are emptied while the agent itself stays.
  EXPECT_EQ(engine().db()->notes(quill.id), "");
  EXPECT_EQ(call(engine(), R"({"op":"revoke_service","connector":"github"})")["kept"],
            (Json{{"agent_notes", Json::array()}, {"notes", Json::array()}}));
  EXPECT_EQ(call(engine(), R"({"op":"purge_copies","connector":"github"})"), (Json{{"removed", 0}}));
}

// A sign-in answers its address at once; nothing is stored until the browser comes back, and a
// failed exchange is told with its causes.
TEST_F(ConnectorGrants, SignInStoresNothingBeforeTheGrantAndTellsAFailureWithItsCauses) {
  FakeProvider token;
  // Google's token address is pointed at the local fake. Declared after the fake, this object is
  // destroyed before it.
  GoogleSignInSettings google(token.base_url() + "/token");

  auto events = engine().subscribe();
  const Json answer = call(engine(), R"({"op":"connector_sign_in","name":"google-calendar"})");
  ASSERT_EQ(answer.size(), 1u);
  const std::string url = answer["url"];
  EXPECT_TRUE(url.starts_with("https://accounts.google.com/")) << url;
  EXPECT_FALSE(vault::has(home(), "signin.google"));
  EXPECT_TRUE(rows().empty());
  // Waiting for the browser is not news: up to here the stream holds no event of any kind.
  EXPECT_TRUE(drain(events).empty());

  // The reply is queued before the browser returns, because that return sets off the exchange that
  // uses it.
  token.push(ScriptedReply::json(400, {{"error", "invalid_grant"}}));
  // The port and the state are taken from the address that was answered, as a real browser would
  // bring them back.
  browse(port_of(url), "/?code=c&state=" + state_of(url));
  const std::string told = sign_in_outcome(events);
  EXPECT_TRUE(told.starts_with("Google sign-in: ")) << told;
  // The sentence keeps its causes after ": ".
  EXPECT_NE(told.find(": ", std::string("Google sign-in: ").size()), std::string::npos) << told;
  EXPECT_FALSE(vault::has(home(), "signin.google"));
  EXPECT_TRUE(rows().empty());
}

}  // namespace
