/*
 * Checks what signing in rests on: the table of providers, whether a provider is ready with the
 * present build settings, the forms a grant takes, and the memory of scopes and access tokens. A
 * grant is read from stored text or built from a provider's answer, and goes into the vault as
 * text. Its scopes are then served from a cache until forget_access or sign_out drops them, so
 * several tests change the vault behind the cache to see which of the two answers. Build settings
 * and both caches outlast a single test and have to be cleared at its end.
 */
#include "base/clock.hpp"
#include "base/error.hpp"
#include "connectors/grants.hpp"
#include "connectors/providers.hpp"
#include "settings/vault.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::oauth;
using namespace tolvet::testing;

namespace {

const std::string kScope = "https://www.googleapis.com/auth/";

// Sets the build's sign-in settings for one test and puts the empty ones back after.
class BuildSettingsTest : public HomeTest {
 protected:
  ~BuildSettingsTest() override { set_build_settings({}); }
  // Writes to the place own_google_client reads from, so a test can swap the client file between
  // two questions.
  void write_client(const std::string& text) { write_file(home() / "connectors" / "google-client.json", text); }
  // Only the secret varies: readiness treats a broker with an empty secret like no broker at all.
  std::optional<Broker> broker(const std::string& secret) { return Broker{"https://cloud.example.com", Secret(secret)}; }
};

// Gives "granted" when nothing is thrown, so an answer accepted by mistake fails the comparison
// with the wanted message.
std::string finish(std::string_view provider, const Json& answer, const std::vector<std::string>& defaults = {}) {
  try {
    Grant g = Grant::from_answer(provider, answer, defaults);
    return "granted";
  } catch (const Error& e) {
    return e.text();
  }
}

}  // namespace

TEST(Providers, TableInOrder) {
  std::vector<std::string> ids;
  for (const auto& p : providers()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"google", "microsoft", "slack", "notion", "linear", "todoist"}));

  const Provider& g = *provider("google");
  EXPECT_TRUE(g.direct());
  EXPECT_EQ(g.loopback_host, "127.0.0.1");
  EXPECT_TRUE(g.pkce);
  EXPECT_EQ(g.scope_param, "scope");
  EXPECT_EQ(g.scope_separator, " ");
  EXPECT_EQ(g.read_scopes.size(), 6u);
  EXPECT_EQ(g.read_scopes[0], kScope + "gmail.readonly");
  EXPECT_EQ(g.read_scopes[5], kScope + "tasks.readonly");
  EXPECT_EQ(g.write_scopes, (std::vector<std::string>{kScope + "gmail.compose", kScope + "calendar.events"}));
  EXPECT_EQ(g.extra_params, (std::vector<std::pair<std::string, std::string>>{{"access_type", "offline"},
                                                                              {"prompt", "consent"}}));
  // Only the end of the address is compared, so these checks say nothing about the host.
  EXPECT_TRUE(g.authorize_url.ends_with("/o/oauth2/v2/auth"));
  EXPECT_TRUE(g.token_url.ends_with("/token"));

  const Provider& m = *provider("microsoft");
  EXPECT_EQ(m.loopback_host, "localhost");
  EXPECT_TRUE(m.write_scopes.empty());
  EXPECT_EQ(m.read_scopes,
            (std::vector<std::string>{"offline_access", "User.Read", "Mail.Read", "Calendars.Read", "Files.Read"}));
  EXPECT_TRUE(m.authorize_url.ends_with("/common/oauth2/v2.0/authorize"));
  EXPECT_TRUE(m.token_url.ends_with("/common/oauth2/v2.0/token"));

  const Provider& s = *provider("slack");
  // Slack is not direct: its tokens come through the broker, which fits the empty token address
  // below.
  EXPECT_FALSE(s.direct());
  EXPECT_FALSE(s.pkce);
  EXPECT_EQ(s.scope_param, "user_scope");
  EXPECT_EQ(s.scope_separator, ",");
  EXPECT_EQ(s.write_scopes, std::vector<std::string>{"chat:write"});
  EXPECT_TRUE(s.token_url.empty());
  EXPECT_TRUE(s.authorize_url.ends_with("/oauth/v2/authorize"));

  EXPECT_EQ(provider("notion")->extra_params, (std::vector<std::pair<std::string, std::string>>{{"owner", "user"}}));
  EXPECT_TRUE(provider("notion")->read_scopes.empty());
  EXPECT_TRUE(provider("notion")->authorize_url.ends_with("/v1/oauth/authorize"));
  EXPECT_TRUE(provider("linear")->pkce);
  EXPECT_EQ(provider("linear")->write_scopes,
            (std::vector<std::string>{"read", "issues:create", "comments:create"}));
  EXPECT_EQ(provider("todoist")->read_scopes, std::vector<std::string>{"data:read"});
  // Ids are matched with their case, and an unknown one gives nullptr, not an error, so callers
  // have to check before they use the result.
  EXPECT_EQ(provider("Google"), nullptr);
}

TEST(Providers, ForConnectorsAndLoginNames) {
  // Several connectors can share one provider, but starting with "google-" is not enough:
  // google-maps has none. An empty id in a row stands for a null result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"google-docs", "google"}, {"gmail", "google"},   {"google-tasks", "google"}, {"microsoft-365", "microsoft"},
      {"slack", "slack"},        {"notion", "notion"},  {"linear", "linear"},       {"todoist", "todoist"},
      {"github", ""},            {"Google", ""},        {"google-maps", ""},        {"jira", ""},
  };
  for (const auto& [name, id] : cases) {
    const Provider* p = provider_for(name);
    EXPECT_EQ(p ? p->id : "", id) << name;
  }
  // Reading and writing are two separate logins of one provider. The caches and sign_out below
  // work with these names.
  EXPECT_EQ(login_name("slack", true), "signin.slack.write");
  EXPECT_EQ(login_name("google", false), "signin.google");
}

TEST(Providers, Relay) {
  // Slashes at the end are dropped before the path is added; otherwise the second address would
  // end in "///oauth/back".
  EXPECT_EQ(relay("https://cloud.example.com"), "https://cloud.example.com/oauth/back");
  EXPECT_EQ(relay("https://cloud.example.com//"), "https://cloud.example.com/oauth/back");
}

TEST_F(BuildSettingsTest, ReadinessReasons) {
  // ready returns the reason why a provider can't be used and nullopt when nothing is missing. The
  // helper writes "ready" for nullopt, so both outcomes compare as text.
  auto reason = [&](const std::string& id, const std::optional<Broker>& b) {
    return ready(home(), *provider(id), b).value_or("ready");
  };
  // This build has nothing: every provider says so.
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
           {"google", "Google"}, {"microsoft", "Microsoft 365"}, {"slack", "Slack"}, {"todoist", "Todoist"}})
    EXPECT_EQ(reason(id, broker("s")), "This build of Wendle has no " + title + " sign-in yet.");

  BuildSettings s;
  s.google_client_id = "id.apps.example";
  s.slack_client_id = "123.456";
  s.notion_client_id = "  ";  // blank counts as absent
  set_build_settings(s);
  EXPECT_EQ(client_id("slack"), "123.456");
  EXPECT_EQ(client_id("notion"), std::nullopt);
  EXPECT_EQ(client_id("microsoft"), std::nullopt);
  // The Google client id alone is not enough without its desktop secret.
  EXPECT_EQ(reason("google", std::nullopt), "This build of Wendle has no Google sign-in yet.");
  // A client id without the broker key is not enough for a brokered provider.
  EXPECT_EQ(reason("slack", broker("s")), "This build of Wendle has no Slack sign-in yet.");

  // Fills the two gaps shown above, Google's desktop secret and the broker key, and leaves the
  // rest as it was.
  s.google_desktop_secret = Secret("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");
  s.broker_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  set_build_settings(s);
  // Google is direct, so it is ready without a broker, while Slack also needs one with a secret.
  EXPECT_EQ(reason("google", std::nullopt), "ready");
  EXPECT_EQ(reason("slack", broker("secret")), "ready");
  const std::string kNeedsAddress =
      "Signing in to Slack goes through Wendle's service, so this Mac needs its Wendle address first (Settings → "
      "Phones).";
  EXPECT_EQ(reason("slack", std::nullopt), kNeedsAddress);
  EXPECT_EQ(reason("slack", broker("")), kNeedsAddress);
  // A broker doesn't make up for a missing client id: Notion's is blank and Microsoft's was not
  // set.
  EXPECT_EQ(reason("notion", broker("secret")), "This build of Wendle has no Notion sign-in yet.");
  EXPECT_EQ(reason("microsoft", broker("secret")), "This build of Wendle has no Microsoft 365 sign-in yet.");
}

TEST_F(BuildSettingsTest, OwnGoogleClientMakesGoogleReady) {
  EXPECT_EQ(own_google_client(home()), std::nullopt);
  // The build settings stay empty in this test, so Google's readiness below comes from this file
  // alone.
  write_client(R"({"installed": {"client_id": "own-id", "client_secret": "own-secret"}})");
  auto own = own_google_client(home());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->client_id, "own-id");
  EXPECT_EQ(own->client_secret.expose(), "own-secret");
  EXPECT_EQ(ready(home(), *provider("google"), std::nullopt), std::nullopt);

  // "installed" wins over "web"; "web" may hold an empty secret; a bare object is read as it is.
  write_client(R"({"web": {"client_id": "web-id", "client_secret": "w"},
                   "installed": {"client_id": "inst-id", "client_secret": "i"}})");
  EXPECT_EQ(own_google_client(home())->client_id, "inst-id");
  write_client(R"({"web": {"client_id": "web-id", "client_secret": ""}})");
  own = own_google_client(home());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->client_id, "web-id");
  EXPECT_TRUE(own->client_secret.empty());
  write_client(R"({"client_id": "bare-id", "client_secret": "b"})");
  EXPECT_EQ(own_google_client(home())->client_id, "bare-id");

  // A bad file gives no client and throws nothing: text that isn't JSON, a missing field, a field
  // of the wrong type, an array. The fourth one is easy to miss: an "installed" that is only a
  // string still wins over the good "web" beside it, so there is no falling back.
  for (const std::string broken : {"not json", R"({"installed": {"client_id": "x"}})",
                                   R"({"installed": {"client_id": 5, "client_secret": "s"}})",
                                   R"({"installed": "x", "web": {"client_id": "w", "client_secret": "s"}})", "[]"}) {
    write_client(broken);
    EXPECT_EQ(own_google_client(home()), std::nullopt) << broken;
  }
  // The last broken file is still in place, and Google is as unready as with no file at all.
  EXPECT_EQ(ready(home(), *provider("google"), std::nullopt), "This build of Wendle has no Google sign-in yet.");
  // A file far larger than any client file is not read.
  write_client(R"({"client_id": "big", "client_secret": ")" + std::string(70000, 'x') + "\"}");
  // The JSON is well formed and has both fields, so with a secret of 70000 characters its size is
  // the only reason left to refuse it.
  EXPECT_EQ(own_google_client(home()), std::nullopt);
}

TEST_F(BuildSettingsTest, Views) {
  vault::put(home(), "signin.slack", Secret("{\"provider\":\"slack\",\"access_token\":\"x\"}"));
  // Only the write login is stored for Google, so write_signed_in is true and signed_in false: the
  // view looks the two names up separately.
  vault::put(home(), "signin.google.write", Secret("{\"access_token\":\"x\"}"));
  auto v = views(home(), std::nullopt);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(to_json(v[0]), (Json{{"name", "google"},
                                 {"title", "Google"},
                                 {"services",
                                  {"gmail", "google-calendar", "google-drive", "google-docs", "google-sheets",
                                   "google-tasks"}},
                                 {"opens", "Gmail, Calendar, Drive, Docs, Sheets and Tasks, read-only"},
                                 {"writes", true},
                                 {"ready", false},
                                 {"why_not", "This build of Wendle has no Google sign-in yet."},
                                 {"signed_in", false},
                                 {"write_signed_in", true},
                                 {"own_client_file", (home() / "connectors" / "google-client.json").string()}}));
  EXPECT_FALSE(v[1].writes);
  // Only Google takes a client of the user's own.
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_EQ(to_json(v[i])["own_client_file"], nullptr) << v[i].name;
  EXPECT_EQ(v[1].title, "Microsoft 365");
  EXPECT_TRUE(v[2].signed_in);
  EXPECT_FALSE(v[2].write_signed_in);
  EXPECT_FALSE(v[3].writes);  // Notion
  EXPECT_TRUE(v[4].writes);   // Linear
  EXPECT_EQ(v[5].opens, "tasks and projects, read-only");

  write_client(R"({"installed": {"client_id": "own", "client_secret": "s"}})");
  v = views(home(), std::nullopt);
  // The build settings are still empty; the user's client file alone has made Google ready and
  // cleared the reason.
  EXPECT_TRUE(v[0].ready);
  EXPECT_EQ(to_json(v[0])["why_not"], nullptr);
}

TEST(Grants, ParseStoredForms) {
  auto g = Grant::parse(R"({"access_token": "a"})");
  ASSERT_TRUE(g);
  // A stored grant that names no provider is read as Google's.
  EXPECT_EQ(g->provider, "google");
  EXPECT_TRUE(g->scopes.empty());
  EXPECT_EQ(g->access_token->expose(), "a");
  EXPECT_FALSE(g->refresh_token);

  // A field it doesn't know is passed over, while a known field of the wrong type spoils the whole
  // grant, as the list below shows.
  g = Grant::parse(R"({"provider": "linear", "refresh_token": "r", "expires_at": 1800000000, "scopes": ["read"],
                       "client_id": "c", "client_secret": "s", "unknown": [1]})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->provider, "linear");
  EXPECT_EQ(g->expires_at, 1800000000);
  EXPECT_EQ(g->scopes, std::vector<std::string>{"read"});
  EXPECT_EQ(g->client_id, "c");
  EXPECT_EQ(g->client_secret->expose(), "s");

  // Refused as a whole: no token of either kind, text that is not a JSON object, or a wrong type,
  // such as a fractional expires_at. The result is an empty optional, not a throw, so a plain
  // token can be told from a grant without catching anything.
  for (const char* not_grant : {R"({"scopes": ["read"]})", "ghp_plain_token", "[]", R"({"access_token": 5})",
                                R"({"access_token": "a", "scopes": "read"})", R"({"access_token": "a", "expires_at": 1.5})"})
    EXPECT_FALSE(Grant::parse(not_grant)) << not_grant;
}

TEST(Grants, WrittenInOrderAndReadBack) {
  Grant g;
  g.provider = "google";
  g.access_token = Secret("a");
  g.expires_at = 10;
  g.scopes = {"x"};
  // Absent fields are left out, not written as null. The text is compared whole, so the order of
  // the fields is fixed too.
  EXPECT_EQ(g.text().expose(), R"({"provider":"google","access_token":"a","expires_at":10,"scopes":["x"]})");
  g.refresh_token = Secret("r");
  g.client_id = "c";
  g.client_secret = Secret("s");
  auto back = Grant::parse(g.text().expose());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refresh_token->expose(), "r");
  EXPECT_EQ(back->client_secret->expose(), "s");
  // Comparing the whole text after the round trip catches a field that either parse or text would
  // lose.
  EXPECT_EQ(back->text().expose(), g.text().expose());
}

TEST(Grants, FromAnswers) {
  // The clock stands still at 1,000,000 seconds, so an expires_in of 3600 must come out as
  // 1,003,600.
  clock::Override at(clock::Time(std::chrono::seconds(1'000'000)));
  // The scope text is split at commas and blanks and empty pieces are dropped, so "a,b  c,,d"
  // gives four scopes. As the answer names its scopes, the default list is not used.
  Grant g = Grant::from_answer("slack", {{"access_token", "xoxp"}, {"scope", "a,b  c,,d"}, {"expires_in", 3600}},
                               {"default"});
  EXPECT_EQ(g.provider, "slack");
  EXPECT_EQ(g.scopes, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(g.expires_at, 1'003'600);
  EXPECT_FALSE(g.client_id);
  EXPECT_FALSE(g.client_secret);

  g = Grant::from_answer("google", {{"refresh_token", "r"}, {"expires_in", 3599.5}}, {"d1", "d2"});
  // Without a scope field in the answer, the defaults stand in for it.
  EXPECT_EQ(g.scopes, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_FALSE(g.expires_at);  // a fractional number counts as absent
  EXPECT_FALSE(g.access_token);
  g = Grant::from_answer("google", {{"access_token", "a"}, {"expires_in", "3600"}}, {});
  // A number written as a string counts as absent too, so this grant has no known end.
  EXPECT_FALSE(g.expires_at);

  // The message takes error_description first, then error. With neither, an answer that holds no
  // token as a string gets the general text, even when it is no object at all.
  EXPECT_EQ(finish("google", {{"error", "invalid_grant"}, {"error_description", "Bad code."}}),
            "the sign-in didn't finish: Bad code.");
  EXPECT_EQ(finish("google", {{"error", "invalid_grant"}}), "the sign-in didn't finish: invalid_grant");
  EXPECT_EQ(finish("google", Json::object()), "the sign-in didn't finish: no token came back");
  EXPECT_EQ(finish("google", {{"access_token", 5}}), "the sign-in didn't finish: no token came back");
  EXPECT_EQ(finish("google", "text"), "the sign-in didn't finish: no token came back");
}

TEST_F(BuildSettingsTest, GrantedCachesOnlyRealGrants) {
  EXPECT_EQ(granted(home(), "signin.google"), std::nullopt);
  // Scopes without a token of either kind are not a grant, so the answer is the same as for an
  // empty vault.
  vault::put(home(), "signin.google", Secret(R"({"scopes": ["a"]})"));
  EXPECT_EQ(granted(home(), "signin.google"), std::nullopt);
  // A real grant stored after a refusal is found: nothing was cached for the refusal.
  vault::put(home(), "signin.google", Secret(R"({"access_token": "t", "scopes": ["a"]})"));
  EXPECT_EQ(granted(home(), "signin.google"), std::vector<std::string>{"a"});
  // The cache answers until it is told to forget.
  vault::put(home(), "signin.google", Secret(R"({"access_token": "t", "scopes": ["b"]})"));
  // The vault already holds "b", so "a" can only come from the cache: vault::put by itself drops
  // nothing.
  EXPECT_EQ(granted(home(), "signin.google"), std::vector<std::string>{"a"});
  forget_access("signin.google");
  EXPECT_EQ(granted(home(), "signin.google"), std::vector<std::string>{"b"});
  forget_access("signin.google");
}

TEST(Grants, ForgetAccessBySuffix) {
  // Two homes hold the same login names. forget_access takes no home, so a single call has to
  // reach the cached scopes of both.
  TempDir a, b;
  ScopedEnv vault_env("TOLVET_VAULT", "file");
  for (const auto* dir : {&a, &b}) {
    vault::put(dir->path(), "signin.google", Secret(R"({"access_token": "t", "scopes": ["r"]})"));
    vault::put(dir->path(), "signin.google.write", Secret(R"({"access_token": "t", "scopes": ["w"]})"));
    ASSERT_TRUE(granted(dir->path(), "signin.google"));
    ASSERT_TRUE(granted(dir->path(), "signin.google.write"));
    // Change what is stored: only a forgotten cache entry reads the new value.
    vault::put(dir->path(), "signin.google", Secret(R"({"access_token": "t", "scopes": ["r2"]})"));
    vault::put(dir->path(), "signin.google.write", Secret(R"({"access_token": "t", "scopes": ["w2"]})"));
  }
  remember("signin.google", Secret("access"), 60);
  remember("signin.google.write", Secret("access-w"), 60);
  // "signin.google" is also the start of "signin.google.write", so a match on the beginning of the
  // name would drop the write login as well.
  forget_access("signin.google");
  EXPECT_FALSE(remembered("signin.google"));
  EXPECT_EQ(remembered("signin.google.write")->expose(), "access-w");
  for (const auto* dir : {&a, &b}) {
    EXPECT_EQ(granted(dir->path(), "signin.google"), std::vector<std::string>{"r2"});
    // The vault says "w2" by now, so "w" shows that the cached scopes of the write login were left
    // alone.
    EXPECT_EQ(granted(dir->path(), "signin.google.write"), std::vector<std::string>{"w"});
  }
  // The loop has cached scopes again and the write token is still remembered; both would otherwise
  // outlast the test.
  forget_access("signin.google");
  forget_access("signin.google.write");
}

TEST(Grants, RememberedTokensRunOut) {
  clock::Time now{std::chrono::seconds(5000)};
  // The lambda holds now by reference, so adding to it later moves the clock.
  clock::Override at([&] { return now; });
  remember("signin.todoist", Secret("first"), 100);
  // Remembering the same login again replaces the earlier token.
  remember("signin.todoist", Secret("second"), 100);
  EXPECT_EQ(remembered("signin.todoist")->expose(), "second");
  // Exactly 100 seconds after being remembered for 100, the token is gone: the last moment already
  // counts as over.
  now += std::chrono::seconds(100);
  EXPECT_FALSE(remembered("signin.todoist"));
  forget_access("signin.todoist");
}

TEST_F(BuildSettingsTest, SignOutRemovesBothSignIns) {
  vault::put(home(), "signin.google", Secret(R"({"access_token": "t", "scopes": ["r"]})"));
  vault::put(home(), "signin.google.write", Secret(R"({"access_token": "t", "scopes": ["w"]})"));
  vault::put(home(), "signin.slack", Secret(R"({"access_token": "t"})"));
  // Fills the scope cache, as the next line fills the token memory. Without that, the checks after
  // sign_out could not show that both are dropped along with the vault entries; the cached scopes
  // would keep answering for an empty vault.
  ASSERT_TRUE(granted(home(), "signin.google"));
  remember("signin.google.write", Secret("access"), 60);
  sign_out(home(), "google");
  EXPECT_FALSE(vault::has(home(), "signin.google"));
  EXPECT_FALSE(vault::has(home(), "signin.google.write"));
  EXPECT_FALSE(remembered("signin.google.write"));
  EXPECT_EQ(granted(home(), "signin.google"), std::nullopt);
  // Another provider's login must survive, so sign_out has to pick its entries by provider.
  EXPECT_TRUE(vault::has(home(), "signin.slack"));
  sign_out(home(), "google");  // nothing left: still fine
}
