/*
 * Checks which stored logins let a connector read or write: a token under the connector's own
 * name, or a sign-in shared by several connectors of one provider. The fixture puts grants
 * straight into the vault, and the tests ask the connector view and the scope checks what follows
 * from them. Scopes and access tokens are also cached by login, so the order of writing, asking
 * and forgetting matters.
 */
#include "base/error.hpp"
#include "connectors/presets.hpp"
#include "connectors/grants.hpp"
#include "connectors/logins.hpp"
#include "settings/vault.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::connectors;
using namespace tolvet::testing;

namespace {

const std::string kScope = "https://www.googleapis.com/auth/";

class LoginsTest : public HomeTest {
 protected:
  // Remembered access tokens are not tied to a home, so an entry left by one test could answer in
  // the next.
  ~LoginsTest() override {
    for (const char* login : {"signin.google", "signin.google.write", "signin.microsoft", "signin.todoist.write",
                              "signin.slack", "signin.slack.write", "github", "github.write"})
      oauth::forget_access(login);
  }
  // Goes to the vault directly and so clears no cache, unlike write_token.
  void put(const std::string& key, const std::string& value) { vault::put(home(), key, Secret(value)); }
  // A sign-in stored by hand, as a finished sign-in leaves it.
  void sign_in(const std::string& login, const std::vector<std::string>& scopes, const std::string& provider = "google") {
    put(login, Json{{"provider", provider}, {"access_token", "ya29.token"}, {"scopes", scopes}}.dump());
  }
};

}  // namespace

TEST_F(LoginsTest, OwnTokensReadAndWrite) {
  ConnectorView v = ConnectorView::make(home(), "github", "https://api.github.com");
  EXPECT_FALSE(v.token);
  EXPECT_FALSE(v.write);
  EXPECT_EQ(v.title, "GitHub");
  EXPECT_EQ(v.sign_in, std::nullopt);

  write_token(home(), "github", Secret("ghp_read"));
  // The write token has an entry of its own, "github.write", so a connector can hold one token for
  // reading and another for writing.
  write_token(home(), write_token_name("github"), Secret("ghp_write"));
  EXPECT_EQ(vault::get(home(), "github.write")->expose(), "ghp_write");
  v = ConnectorView::make(home(), "github", "https://api.github.com");
  EXPECT_TRUE(v.token);
  EXPECT_FALSE(v.via_sign_in);
  EXPECT_TRUE(v.write);
  EXPECT_EQ(to_json(v), (Json{{"name", "github"},
                              {"base_url", "https://api.github.com"},
                              {"token", true},
                              {"title", "GitHub"},
                              {"sign_in", nullptr},
                              {"via_sign_in", false},
                              {"write", true}}));

  // Removing by the read name takes the ".write" entry along, so the right to write ends together
  // with the right to read.
  remove_token(home(), "github");
  EXPECT_FALSE(vault::has(home(), "github"));
  EXPECT_FALSE(vault::has(home(), "github.write"));
  EXPECT_FALSE(can_write(home(), "github"));
}

TEST_F(LoginsTest, VaultRefusalsPassUp) {
  // Returns "stored" when nothing is thrown, so a value accepted by mistake shows up as a failed
  // comparison.
  auto refusal = [&](const std::string& key, const std::string& value) {
    try {
      write_token(home(), key, Secret(value));
    } catch (const Error& e) {
      return e.text();
    }
    return std::string("stored");
  };
  EXPECT_EQ(refusal("Bad Name", "x"), "that isn't a login name");
  // Blanks alone count as empty, and the refused value must leave no entry behind.
  EXPECT_EQ(refusal("github", "   "), "that's empty");
  EXPECT_FALSE(vault::has(home(), "github"));
}

TEST_F(LoginsTest, ReadSignInsFollowThePresetScope) {
  // A Google read sign-in without the calendar scope covers Gmail but not the calendar.
  sign_in("signin.google", {kScope + "gmail.readonly", kScope + "drive.readonly"});
  // One sign-in gives different answers by connector: drive.readonly is enough for google-drive
  // but not for google-docs. github belongs to no provider and gives false, not an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gmail", true}, {"google-drive", true}, {"google-calendar", false}, {"google-docs", false}, {"github", false}};
  for (const auto& [name, covered] : cases) EXPECT_EQ(signed_in_for(home(), name, false), covered) << name;

  ConnectorView cal = ConnectorView::make(home(), "google-calendar", "https://www.googleapis.com/calendar/v3");
  EXPECT_FALSE(cal.token);
  EXPECT_FALSE(cal.via_sign_in);
  // The view's sign_in names the provider the connector belongs to. It doesn't say that the
  // sign-in is enough: via_sign_in is false here.
  EXPECT_EQ(cal.sign_in, "google");
  ConnectorView mail = ConnectorView::make(home(), "gmail", "https://gmail.googleapis.com/gmail/v1");
  EXPECT_TRUE(mail.token);
  EXPECT_TRUE(mail.via_sign_in);

  // A token of its own wins over the sign-in.
  write_token(home(), "gmail", Secret("own"));
  // Both entries exist now, "gmail" and "signin.google", so token is true either way and only
  // via_sign_in tells which one is used.
  mail = ConnectorView::make(home(), "gmail", "https://gmail.googleapis.com/gmail/v1");
  EXPECT_TRUE(mail.token);
  EXPECT_FALSE(mail.via_sign_in);
}

TEST_F(LoginsTest, AnyMicrosoftSignInReadsMicrosoft365) {
  // An empty scope list is enough, unlike for Google's connectors above.
  sign_in("signin.microsoft", {}, "microsoft");
  ConnectorView v = ConnectorView::make(home(), "microsoft-365", "https://graph.microsoft.com/v1.0");
  EXPECT_TRUE(v.token);
  EXPECT_TRUE(v.via_sign_in);
  EXPECT_EQ(v.sign_in, "microsoft");
  EXPECT_FALSE(v.write);
}

TEST_F(LoginsTest, WriteSignInsNeedActionsAndTheirScope) {
  // The compose scope is what lets Gmail write; the readonly scope beside it is what the
  // write_login_reads check further down rests on.
  sign_in("signin.google.write", {kScope + "gmail.compose", kScope + "gmail.readonly"});
  EXPECT_TRUE(signed_in_for(home(), "gmail", true));
  EXPECT_TRUE(can_write(home(), "gmail"));
  EXPECT_FALSE(signed_in_for(home(), "google-calendar", true));  // no calendar.events
  EXPECT_FALSE(signed_in_for(home(), "google-drive", true));     // no write actions

  // Its read scope lets the write sign-in serve reads of Gmail, but the view looks at read sign-ins only.
  EXPECT_TRUE(write_login_reads(home(), "gmail"));
  EXPECT_FALSE(write_login_reads(home(), "google-calendar"));
  EXPECT_FALSE(write_login_reads(home(), "github"));
  ConnectorView mail = ConnectorView::make(home(), "gmail", "https://gmail.googleapis.com/gmail/v1");
  EXPECT_FALSE(mail.token);
  EXPECT_TRUE(mail.write);

  // Todoist has a write sign-in but no write action.
  sign_in("signin.todoist.write", {"data:read"}, "todoist");
  EXPECT_FALSE(can_write(home(), "todoist"));
  EXPECT_FALSE(ConnectorView::make(home(), "todoist", "https://api.todoist.com/rest/v2").write);

  // Slack needs no scope for writing: any write sign-in will do.
  sign_in("signin.slack.write", {}, "slack");
  EXPECT_TRUE(can_write(home(), "slack"));
}

TEST_F(LoginsTest, AStoredValueThatIsNoGrantCoversNothingThatNeedsAScope) {
  put("signin.google", "not a grant");
  EXPECT_FALSE(signed_in_for(home(), "gmail", false));
  put("signin.slack", "not a grant either");
  // True says only that an entry exists. Getting an access token out of it is a separate step,
  // which fails for a value that is no grant.
  EXPECT_TRUE(signed_in_for(home(), "slack", false));  // no scope needed: the entry is enough
}

TEST_F(LoginsTest, WritingATokenDropsItsCaches) {
  sign_in("signin.google", {kScope + "gmail.readonly"});
  EXPECT_FALSE(signed_in_for(home(), "google-calendar", false));  // caches the scopes
  // Remembered for an hour, so the entry can't run out during the test and its absence later is
  // the work of write_token.
  oauth::remember("signin.google", Secret("cached-access"), 3600);
  ASSERT_TRUE(oauth::remembered("signin.google"));

  // The new grant swaps gmail.readonly for calendar.readonly. The answers below turn round only if
  // the cached scopes are dropped as well as the remembered access token.
  write_token(home(), "signin.google",
              Secret(Json{{"access_token", "t2"}, {"scopes", {kScope + "calendar.readonly"}}}.dump()));
  EXPECT_FALSE(oauth::remembered("signin.google"));
  EXPECT_TRUE(signed_in_for(home(), "google-calendar", false));
  EXPECT_FALSE(signed_in_for(home(), "gmail", false));

  write_token(home(), "github", Secret("ghp_read"));
  write_token(home(), "github.write", Secret("ghp_write"));
  oauth::remember("github", Secret("access-read"), 3600);
  oauth::remember("github.write", Secret("access-write"), 3600);
  // One call with the read name has to forget both remembered tokens; otherwise the write token
  // would stay usable for the rest of its hour, though its vault entry is gone.
  remove_token(home(), "github");
  EXPECT_FALSE(oauth::remembered("github"));
  EXPECT_FALSE(oauth::remembered("github.write"));
}
