/*
 * Checks how a stored login becomes the authorization of a request and how it is hidden again in
 * text that comes back. The tests save plain tokens or sign-ins as JSON in the vault of a
 * temporary home, call authorize or authorize_write, and compare the headers or the refusal's
 * text. Each token has its own value, so the header shows which login was chosen. Scrub works from
 * the login kept in the Authorized result, and the last test takes both halves through a real
 * exchange with a fake service.
 */
#include "connectors/authorize.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "connectors/client.hpp"
#include "connectors/grants.hpp"
#include "connectors/presets.hpp"
#include "crypto/crypto.hpp"
#include "fake_provider.hpp"
#include "patience.hpp"
#include "settings/vault.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::connectors;
using namespace tolvet::testing;

namespace {

const std::string kScope = "https://www.googleapis.com/auth/";

class AuthorizeTest : public HomeTest {
 protected:
  // Access is forgotten by login name alone, with no home given, and the tests reuse the same
  // names with other tokens. A test that stores a login under a new name should add it to this
  // list.
  ~AuthorizeTest() override {
    for (const char* login : {"signin.google", "signin.google.write", "signin.linear", "signin.linear.write", "github",
                              "github.write", "linear", "jira", "notion", "my-api", "gmail", "gmail.write"})
      oauth::forget_access(login);
  }
  void put(const std::string& key, const std::string& value) { vault::put(home(), key, Secret(value)); }
  // A sign-in as a finished sign-in leaves it, with a token good for hours.
  void sign_in(const std::string& login, const std::string& token, const std::vector<std::string>& scopes,
               const std::string& provider = "google") {
    // No expires_at is written, and the tests expect such a token to be used as it stands.
    // SignInErrorsPassUp writes its own record because it needs one that has run out.
    put(login, Json{{"provider", provider}, {"access_token", token}, {"scopes", scopes}}.dump());
  }
  http::Request request() {
    http::Request r;
    r.url = "https://api.example.com/x";
    // A header of the caller's own, there to show that authorizing keeps it and puts the preset's
    // headers after it.
    r.headers.push_back({"x-caller", "kept"});
    return r;
  }
  // Gives "ok" or the refusal's text, so a test can compare either with one string. Only Error is
  // caught; another exception fails the test.
  std::string attempt(std::string_view name, bool write) {
    try {
      auto a = write ? authorize_write(request(), home(), name, std::nullopt)
                     : authorize(request(), home(), name, std::nullopt);
      return "ok";
    } catch (const Error& e) {
      return e.text();
    }
  }
};

// Joins the values of all the secret authorization headers: a missing one gives "" and a doubled
// one a longer string, so comparing with the single expected value catches both.
std::string authorization(const Authorized& a) {
  std::string out;
  for (const auto& [name, value] : a.request.secret_headers)
    if (name == "authorization") out += value.expose();
  return out;
}

// Keeps the order of the headers, so comparing the lists checks their order too.
std::vector<std::pair<std::string, std::string>> plain_headers(const Authorized& a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : a.request.headers) out.emplace_back(h.name, h.value);
  return out;
}

}  // namespace

// A stored token goes out the preset's way; the preset's headers follow the caller's.
TEST_F(AuthorizeTest, OwnTokensByPresetKind) {
  put("github", "ghp_readtoken");
  put("linear", "lin_api_pasted");
  // The token has a colon of its own. The stored value is encoded whole for the Basic header, so
  // nothing after the second colon may be lost.
  put("jira", "me@example.com:atl:token:x");
  put("my-api", "custom-token-1");
  put("notion", "secret_notion");
  struct Case {
    std::string name, header;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"github",
       "Bearer ghp_readtoken",
       {{"x-caller", "kept"}, {"accept", "application/vnd.github+json"}, {"x-github-api-version", "2022-11-28"}}},
      {"linear", "lin_api_pasted", {{"x-caller", "kept"}}},
      {"jira", "Basic " + crypto::base64_encode("me@example.com:atl:token:x"), {{"x-caller", "kept"}}},
      {"my-api", "Bearer custom-token-1", {{"x-caller", "kept"}}},
      {"notion", "Bearer secret_notion", {{"x-caller", "kept"}, {"notion-version", "2022-06-28"}}},
  };
  for (const auto& c : cases) {
    Authorized a = authorize(request(), home(), c.name, std::nullopt);
    EXPECT_EQ(authorization(a), c.header) << c.name;
    EXPECT_EQ(plain_headers(a), c.headers) << c.name;
    EXPECT_EQ(a.request.url, "https://api.example.com/x");
    // The login never travels as a plain header.
    for (const auto& h : a.request.headers) EXPECT_NE(h.name, "authorization");
  }
  // The login is the value as stored, not the encoded header value; scrub derives the other forms
  // from it.
  EXPECT_EQ(authorize(request(), home(), "jira", std::nullopt).login.expose(), "me@example.com:atl:token:x");
  EXPECT_EQ(authorize(request(), home(), "linear", std::nullopt).login.expose(), "lin_api_pasted");
}

TEST_F(AuthorizeTest, JiraTokenWithoutColonIsRefused) {
  put("jira", "justatoken");
  EXPECT_EQ(attempt("jira", false), "jira's token should be saved as email:token");
}

// A token of a sign-in stored under the connector's own name goes out as a bearer token, even on a
// connector whose own tokens go out bare.
TEST_F(AuthorizeTest, GrantUnderTheConnectorsOwnKey) {
  // The same connector sends a pasted token bare. Here the stored value is a sign-in's JSON, so
  // its access_token is taken out and sent as a bearer token.
  put("linear", Json{{"provider", "linear"}, {"access_token", "lin_oauth_token"}, {"scopes", {"read"}}}.dump());
  Authorized a = authorize(request(), home(), "linear", std::nullopt);
  EXPECT_EQ(authorization(a), "Bearer lin_oauth_token");
  EXPECT_EQ(a.login.expose(), "lin_oauth_token");
}

// The steps build on each other: each sign-in stays in the vault for the checks after it, so their
// order matters.
TEST_F(AuthorizeTest, ProviderSignIns) {
  // No token and no sign-in.
  EXPECT_EQ(attempt("gmail", false), "gmail has no token yet; the human adds it in Settings → Connectors");
  EXPECT_EQ(attempt("my-api", false), "my-api has no token yet; the human adds it in Settings → Connectors");

  // A read sign-in without Gmail's scope: the sign-in exists but doesn't include it.
  sign_in("signin.google", "ya29.calendar", {kScope + "calendar.readonly"});
  // A sign-in that lacks the scope gets another message than no sign-in at all, because the human
  // has to do something else about it.
  EXPECT_EQ(attempt("gmail", false),
            "the sign-in doesn't include gmail; the human signs in again and leaves it ticked");
  Authorized cal = authorize(request(), home(), "google-calendar", std::nullopt);
  EXPECT_EQ(authorization(cal), "Bearer ya29.calendar");

  // The write sign-in also grants Gmail's read scope: reads use it.
  sign_in("signin.google.write", "ya29.write", {kScope + "gmail.readonly", kScope + "gmail.compose"});
  // signin.google holds only the calendar scope, so the read falls to signin.google.write, which
  // lists gmail.readonly.
  EXPECT_EQ(authorization(authorize(request(), home(), "gmail", std::nullopt)), "Bearer ya29.write");
  // Reads of a connector the read sign-in covers keep the read sign-in.
  EXPECT_EQ(authorization(authorize(request(), home(), "google-calendar", std::nullopt)), "Bearer ya29.calendar");

  // Writes use the write sign-in when it holds the connector's write scope.
  Authorized w = authorize_write(request(), home(), "gmail", std::nullopt);
  EXPECT_EQ(authorization(w), "Bearer ya29.write");
  // The write sign-in holds gmail.compose but no calendar scope, and the calendar's read sign-in
  // does not stand in for write access.
  EXPECT_EQ(attempt("google-calendar", true),
            "google-calendar has no write access yet; the human adds it in Settings → Connectors");
}

TEST_F(AuthorizeTest, WriteLogins) {
  put("github", "ghp_read");
  // A read token is never used for a write, even when it is the only one stored.
  EXPECT_EQ(attempt("github", true), "github has no write access yet; the human adds it in Settings → Connectors");
  put("github.write", "ghp_write");
  Authorized w = authorize_write(request(), home(), "github", std::nullopt);
  EXPECT_EQ(authorization(w), "Bearer ghp_write");
  // Adding a write token leaves reads on the read token.
  EXPECT_EQ(authorization(authorize(request(), home(), "github", std::nullopt)), "Bearer ghp_read");
}

// A sign-in's own error is passed up unchanged.
TEST_F(AuthorizeTest, SignInErrorsPassUp) {
  // An expires_at of 1000 is long past, and the record holds no refresh token to renew it with.
  put("signin.google", Json{{"provider", "google"}, {"access_token", "ya29.old"}, {"expires_at", 1000},
                            {"scopes", {kScope + "calendar.readonly"}}}
                           .dump());
  EXPECT_EQ(attempt("google-calendar", false), "that sign-in has run out; sign in again in Settings → Connectors");
}

TEST(Scrub, HidesEveryFormOfTheLogin) {
  // Only the login is set, since scrub needs nothing of the request.
  auto scrubbed = [](const std::string& login, const std::string& text) {
    Authorized a;
    a.login = Secret(login);
    return a.scrub(text);
  };
  const std::string basic = crypto::base64_encode("me@example.com:atl-token-123");
  // Forms shorter than 8 bytes are left alone: "1234567" stays, while "12345678" is hidden even
  // inside a longer word. A login with a colon is hidden whole and in each half, and the whole
  // pair goes first: it leaves one mark, not two with a colon between them. In the same way, the
  // percent-encoded pair goes as one, "%3A" included. An empty login must change nothing, as an
  // empty search text would match everywhere.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ghp_1234567890", "token ghp_1234567890 and ghp_1234567890 again",
       "token [login hidden] and [login hidden] again"},
      {"short", "a short token", "a short token"},
      {"1234567", "1234567", "1234567"},
      {"12345678", "x12345678x", "x[login hidden]x"},
      {"me@example.com:atl-token-123", "user me@example.com, token atl-token-123, pair me@example.com:atl-token-123",
       "user [login hidden], token [login hidden], pair [login hidden]"},
      // A part shorter than 8 bytes stays.
      {"bob:atl-token-123", "bob uses atl-token-123", "bob uses [login hidden]"},
      // The Basic header's base64 and the percent-encoded forms.
      {"me@example.com:atl-token-123", "Authorization: Basic " + basic, "Authorization: Basic [login hidden]"},
      {"me@example.com:atl-token-123", "?u=me%40example.com&p=me%40example.com%3Aatl-token-123",
       "?u=[login hidden]&p=[login hidden]"},
      {"tok/with+odd=chars", "echo tok%2Fwith%2Bodd%3Dchars", "echo [login hidden]"},
      {"", "nothing to hide", "nothing to hide"},
      {"ghp_1234567890", "", ""},
  };
  for (const auto& [login, text, want] : cases) EXPECT_EQ(scrubbed(login, text), want) << login << " | " << text;
}

// The login goes out in its header and comes back hidden, in whichever form the service echoes it.
TEST_F(AuthorizeTest, SentAndEchoedBack) {
  FakeProvider service;
  const std::string pair = "me@example.com:atl-secret-token";
  // Echoes the login in three forms: the pair, its base64 as sent in the header, and the token
  // half alone.
  service.push(ScriptedReply::text(401, "bad login " + pair + " (" + crypto::base64_encode(pair) + ") for atl-secret-token"));
  put("jira", pair);
  http::Request req;
  req.url = service.base_url() + "/rest/api/3/myself";
  req.timeout = kPatience;
  // The address is the caller's and authorize leaves it as it is, so a jira login can be sent to
  // the fake service.
  Authorized a = authorize(req, home(), "jira", std::nullopt);
  http::Response res = client().send(a.request);
  // An assert, because the next line reads the first request.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("authorization"), "Basic " + crypto::base64_encode(pair));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(a.scrub(res.body), "bad login [login hidden] ([login hidden]) for [login hidden]");
}
