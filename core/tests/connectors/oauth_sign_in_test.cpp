#include "connectors/sign_in.hpp"

#include "base/error.hpp"
#include "connectors/grants.hpp"
#include "connectors/service_calls.hpp"
#include "crypto/crypto.hpp"
#include "fake_broker.hpp"
#include "fake_provider.hpp"
#include "loopback_browser.hpp"
#include "patience.hpp"
#include "settings/vault.hpp"
#include "temp_home.hpp"


#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

using namespace tolvet;
using namespace tolvet::oauth;
using namespace tolvet::testing;

namespace {

const std::string kConnected = "Wendle is connected. You can close this tab.";

// The query pairs of an address, in order, decoded.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  auto decode = [](std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+')
        out.push_back(' ');
      else if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else
        out.push_back(s[i]);
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::string q = url.substr(url.find('?') + 1);
  std::size_t at = 0;
  while (at <= q.size()) {
    std::size_t amp = q.find('&', at);
    std::string pair = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

std::string value(const std::vector<std::pair<std::string, std::string>>& q, const std::string& name) {
  for (const auto& [k, v] : q)
    if (k == name) return v;
  return "<absent>";
}

class SignInTest : public HomeTest {
 protected:
  SignInTest() {
    BuildSettings s;
    s.google_client_id = "google-client";
    s.google_desktop_secret = Secret("desktop-secret");
    s.slack_client_id = "slack-client";
    s.notion_client_id = "notion-client";
    s.linear_client_id = "linear-client";
    s.todoist_client_id = "todoist-client";
    s.broker_key = broker_.public_key();
    set_build_settings(s);
    set_token_url("google", token_.base_url() + "/token");
  }
  ~SignInTest() override {
    set_build_settings({});
    set_token_url("google", "");
  }
  std::optional<Broker> broker() { return Broker{broker_.base_url(), Secret("broker-secret")}; }
  std::string refusal(const std::string& name, bool write, std::optional<Broker> b = std::nullopt) {
    try {
      start_sign_in(home(), name, write, b);
      return "";
    } catch (const Error& e) {
      return e.text();
    }
  }
  // Runs the waiting half on a thread of its own; the future holds its error text ("" on success).
  std::future<std::string> finish(PendingSignIn& s, CallbackLimits limits = {kPatience}) {
    return std::async(std::launch::async, [&s, limits] {
      try {
        finish_sign_in(s, limits, {});
        return std::string();
      } catch (const Error& e) {
        return e.text();
      }
    });
  }
  Json stored(const std::string& login) {
    auto s = vault::get(home(), login);
    return s ? Json::parse(s->expose()) : Json();
  }

  FakeProvider token_;
  FakeBroker broker_;
};

}  // namespace

TEST_F(SignInTest, RefusedBeforeAnythingOpens) {
  EXPECT_EQ(refusal("github", false), "Wendle can't sign in to github");
  EXPECT_EQ(refusal("Google", false), "Wendle can't sign in to Google");
  EXPECT_EQ(refusal("notion", true, broker()), "Notion has no writing to allow");
  EXPECT_EQ(refusal("todoist", true, broker()), "Todoist has no writing to allow");
  EXPECT_EQ(refusal("microsoft", true), "This build of Wendle has no Microsoft 365 sign-in yet.");
  EXPECT_EQ(refusal("slack", false),
            "Signing in to Slack goes through Wendle's service, so this Mac needs its Wendle address first (Settings "
            "→ Phones).");
  set_build_settings({});
  EXPECT_EQ(refusal("gmail", false), "This build of Wendle has no Google sign-in yet.");
}

TEST_F(SignInTest, GoogleAddressCarriesEveryPairInOrder) {
  PendingSignIn s = start_sign_in(home(), "gmail", false, std::nullopt);
  EXPECT_EQ(s.provider->id, "google");
  ASSERT_TRUE(s.url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=google-client&redirect_uri="))
      << s.url;
  const auto q = query_of(s.url);
  std::vector<std::string> names;
  for (const auto& [k, v] : q) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "state", "scope",
                                             "code_challenge", "code_challenge_method", "access_type", "prompt"}));
  EXPECT_EQ(value(q, "redirect_uri"), "http://127.0.0.1:" + std::to_string(s.listener.port()));
  EXPECT_NE(s.listener.port(), 0);
  EXPECT_EQ(value(q, "response_type"), "code");
  EXPECT_EQ(value(q, "state").size(), 32u);
  EXPECT_EQ(value(q, "state"), s.state.expose());
  EXPECT_EQ(value(q, "scope").substr(0, 58), "https://www.googleapis.com/auth/gmail.readonly https://www");
  EXPECT_EQ(s.verifier.size(), 64u);
  EXPECT_EQ(value(q, "code_challenge"), code_challenge(s.verifier.expose()));
  EXPECT_EQ(value(q, "code_challenge").size(), 43u);
  EXPECT_EQ(value(q, "code_challenge_method"), "S256");
  EXPECT_TRUE(s.url.ends_with("&access_type=offline&prompt=consent"));
  // Each sign-in has its own port, state and verifier.
  PendingSignIn other = start_sign_in(home(), "google", true, std::nullopt);
  EXPECT_NE(other.listener.port(), s.listener.port());
  EXPECT_NE(other.state.expose(), s.state.expose());
  EXPECT_EQ(value(query_of(other.url), "scope"),
            "https://www.googleapis.com/auth/gmail.compose https://www.googleapis.com/auth/calendar.events");
}

// RFC 7636's example verifier and challenge.
TEST(CodeChallenge, S256OfTheVerifier) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(SignInTest, BrokeredAddresses) {
  PendingSignIn slack = start_sign_in(home(), "slack", false, broker());
  auto q = query_of(slack.url);
  const std::string state = value(q, "state");
  const std::string port = std::to_string(slack.listener.port());
  EXPECT_EQ(state.substr(0, port.size() + 1), port + ".");
  EXPECT_EQ(state.size(), port.size() + 1 + 32);
  EXPECT_EQ(value(q, "redirect_uri"), broker_.base_url() + "/oauth/back");
  EXPECT_EQ(value(q, "user_scope"), "channels:read,channels:history,groups:read,groups:history,users:read,search:read");
  EXPECT_NE(slack.url.find("user_scope=channels%3Aread%2Cchannels%3Ahistory"), std::string::npos);
  EXPECT_EQ(value(q, "code_challenge"), "<absent>");
  EXPECT_EQ(value(q, "scope"), "<absent>");

  PendingSignIn linear = start_sign_in(home(), "linear", true, broker());
  q = query_of(linear.url);
  EXPECT_EQ(value(q, "scope"), "read,issues:create,comments:create");
  EXPECT_EQ(value(q, "code_challenge").size(), 43u);
  EXPECT_EQ(value(q, "code_challenge_method"), "S256");
  EXPECT_TRUE(linear.url.ends_with("&prompt=consent"));

  // Notion asks for no scopes: no scope pair at all.
  PendingSignIn notion = start_sign_in(home(), "notion", false, broker());
  q = query_of(notion.url);
  EXPECT_EQ(value(q, "scope"), "<absent>");
  EXPECT_EQ(value(q, "owner"), "user");
}

TEST_F(SignInTest, CallbackAnswersStraysAndWaitsForItsState) {
  Listener listener = Listener::bind();
  const std::uint16_t port = listener.port();
  auto result = std::async(std::launch::async, [&] {
    return callback(listener, "the-state", {kPatience, std::chrono::milliseconds(200)}, {}).expose();
  });
  // A site icon, a wrong state, an error with a wrong state, a silent connection: each answered (the
  // silent one after its read deadline) and waited past.
  EXPECT_EQ(browse(port, "/favicon.ico"), page(""));
  EXPECT_EQ(browse(port, "/?code=stolen&state=other-state"), page(""));
  EXPECT_EQ(browse(port, "/?code=stolen&state=the-stat"), page(""));
  EXPECT_EQ(browse(port, "/?error=access_denied&state=wrong"), page(""));
  EXPECT_EQ(browse(port, "/?error=access_denied"), page(""));
  int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(browse(port, "/back?state=x&code=a&state=the-state&code=the%2Fcode"), page(kConnected));
  ::close(silent);
  EXPECT_EQ(result.get(), "the/code");
  // The answer went out; a browser that comes back later finds nothing once the listener is dropped.
  listener.close();
  EXPECT_EQ(browse(port, "/?code=again&state=the-state"), "refused");
}

TEST_F(SignInTest, CallbackCancelledTimedOutOrStopped) {
  {
    Listener listener = Listener::bind();
    auto result = std::async(std::launch::async, [&] {
      try {
        callback(listener, "s1", {kPatience}, {});
        return std::string("code");
      } catch (const Error& e) {
        return e.text();
      }
    });
    EXPECT_EQ(browse(listener.port(), "/?error=access_denied&state=s1"),
              page("Sign-in was cancelled. You can close this tab."));
    EXPECT_EQ(result.get(), "the sign-in was cancelled");
  }
  {
    Listener listener = Listener::bind();
    EXPECT_EQ(
        [&] {
          try {
            callback(listener, "s1", {std::chrono::milliseconds(50)}, {});
            return std::string("code");
          } catch (const Error& e) {
            return e.text();
          }
        }(),
        "the sign-in timed out");
  }
  {
    Listener listener = Listener::bind();
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] {
      try {
        callback(listener, "s1", {kPatience}, stop.get_token());
        return std::string("code");
      } catch (const Error& e) {
        return e.text();
      }
    });
    // A stray first, so the wait is surely under way.
    EXPECT_EQ(browse(listener.port(), "/"), page(""));
    stop.request_stop();
    EXPECT_EQ(result.get(), "the sign-in was stopped");
  }
}

TEST_F(SignInTest, DirectSignInExchangesAndStores) {
  PendingSignIn s = start_sign_in(home(), "google", false, std::nullopt);
  const std::string state = s.state.expose();
  const std::string verifier = s.verifier.expose();
  const std::uint16_t port = s.listener.port();
  token_.push(ScriptedReply::json(
      200, {{"access_token", "ya29.new"}, {"refresh_token", "1//new"}, {"expires_in", 3599}, {"scope", "a b"}}));
  remember("signin.google", Secret("ya29.cached"), 3600);
  auto done = finish(s);
  EXPECT_EQ(browse(port, "/?state=" + state + "&code=4%2F0Ab-code&scope=x"), page(kConnected));
  EXPECT_EQ(done.get(), "");
  ASSERT_EQ(token_.requests().size(), 1u);
  EXPECT_EQ(token_.requests()[0].body, "grant_type=authorization_code&code=4%2F0Ab-code&client_id=google-client"
                                       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                           std::to_string(port) + "&code_verifier=" + verifier +
                                           "&client_secret=desktop-secret");
  Json g = stored("signin.google");
  EXPECT_EQ(g["access_token"], "ya29.new");
  EXPECT_EQ(g["refresh_token"], "1//new");
  EXPECT_EQ(g["scopes"], (Json{"a", "b"}));
  EXPECT_FALSE(g.contains("client_id"));
  EXPECT_FALSE(g.contains("client_secret"));
  // The token remembered from before the sign-in is gone.
  EXPECT_EQ(remembered("signin.google"), std::nullopt);
  EXPECT_EQ(browse(port, "/?state=" + state + "&code=again"), "refused");
}

TEST_F(SignInTest, OwnGoogleClientAndLastingSignIns) {
  write_file(home() / "connectors" / "google-client.json",
             R"({"installed": {"client_id": "own.apps", "client_secret": "own-secret"}})");
  set_build_settings({"", "", "", "", "", Secret(), ""});

  // An expiring token without a refresh token stores nothing.
  {
    PendingSignIn s = start_sign_in(home(), "google", true, std::nullopt);
    EXPECT_EQ(value(query_of(s.url), "client_id"), "own.apps");
    token_.push(ScriptedReply::json(200, {{"access_token", "ya29.short"}, {"expires_in", 3599}}));
    auto done = finish(s);
    browse(s.listener.port(), "/?code=c1&state=" + s.state.expose());
    EXPECT_EQ(done.get(), "Google didn't give a lasting sign-in");
    EXPECT_FALSE(vault::has(home(), "signin.google.write"));
    EXPECT_NE(token_.requests()[0].body.find("&client_id=own.apps&"), std::string::npos);
    EXPECT_TRUE(token_.requests()[0].body.ends_with("&client_secret=own-secret"));
  }
  // Without an expiry it lasts, refresh token or not; the own client goes into the grant.
  {
    PendingSignIn s = start_sign_in(home(), "google", true, std::nullopt);
    token_.push(ScriptedReply::json(200, {{"access_token", "ya29.lasting"}}));
    auto done = finish(s);
    browse(s.listener.port(), "/?code=c2&state=" + s.state.expose());
    EXPECT_EQ(done.get(), "");
    EXPECT_EQ(stored("signin.google.write"),
              (Json{{"provider", "google"},
                    {"access_token", "ya29.lasting"},
                    {"scopes",
                     {"https://www.googleapis.com/auth/gmail.compose", "https://www.googleapis.com/auth/calendar.events"}},
                    {"client_id", "own.apps"},
                    {"client_secret", "own-secret"}}));
  }
}

TEST_F(SignInTest, ExchangeFailuresReachTheTask) {
  const std::vector<std::pair<ScriptedReply, std::string>> cases = {
      {ScriptedReply::json(400, {{"error", "invalid_grant"}, {"error_description", "Bad code."}}),
       "the sign-in didn't finish: Bad code."},
      {ScriptedReply::text(200, "<html>", "text/html"), "the sign-in service answered oddly"},
  };
  for (const auto& [reply, want] : cases) {
    PendingSignIn s = start_sign_in(home(), "google", false, std::nullopt);
    token_.push(reply);
    auto done = finish(s);
    browse(s.listener.port(), "/?code=c&state=" + s.state.expose());
    EXPECT_EQ(done.get(), want);
  }
  set_token_url("google", "http://127.0.0.1:1/token");
  PendingSignIn s = start_sign_in(home(), "google", false, std::nullopt);
  auto done = finish(s);
  browse(s.listener.port(), "/?code=c&state=" + s.state.expose());
  EXPECT_EQ(done.get(), "couldn't reach the sign-in service");
  EXPECT_FALSE(vault::has(home(), "signin.google"));
}

TEST_F(SignInTest, BrokeredExchange) {
  PendingSignIn s = start_sign_in(home(), "linear", false, broker());
  const std::string verifier = s.verifier.expose();
  broker_.answer({{"access_token", "lin_oauth"}, {"refresh_token", "lin_refresh"}, {"expires_in", 86400},
                  {"scope", "read"}});
  auto done = finish(s);
  // The broker's relay sends the browser on with the code and the state unchanged.
  EXPECT_EQ(browse(s.listener.port(), "/?code=lin-code&state=" + s.state.expose()), page(kConnected));
  EXPECT_EQ(done.get(), "");
  auto calls = broker_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "exchange");
  EXPECT_EQ(calls[0].provider, "linear");
  EXPECT_EQ(calls[0].authorization, "Bearer broker-secret");
  EXPECT_EQ(calls[0].opened["code"], "lin-code");
  EXPECT_EQ(calls[0].opened["redirect_uri"], broker_.base_url() + "/oauth/back");
  EXPECT_EQ(calls[0].opened["verifier"], verifier);
  EXPECT_EQ(calls[0].opened.size(), 5u);  // with "at" and "reply_key"
  EXPECT_EQ(stored("signin.linear")["refresh_token"], "lin_refresh");

  // Slack takes no PKCE: no verifier goes to the broker. A refusal of the broker is the task's error.
  PendingSignIn slack = start_sign_in(home(), "slack", false, broker());
  broker_.answer_plain(403, R"({"error":"that state is stale"})");
  auto failed = finish(slack);
  browse(slack.listener.port(), "/?code=sl&state=" + slack.state.expose());
  EXPECT_EQ(failed.get(), "that state is stale");
  EXPECT_FALSE(broker_.calls().back().opened.contains("verifier"));
  EXPECT_FALSE(vault::has(home(), "signin.slack"));
}
