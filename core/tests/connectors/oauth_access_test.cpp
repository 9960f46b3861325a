/*
 * Checks how an access token is found for a stored login: from memory while it is kept there, from
 * the stored grant while that has enough life left, and otherwise by a refresh, made directly with
 * the provider or through the broker. The fixture supplies a clock that is moved by hand, a fake
 * provider and a fake broker, and points the build settings and token addresses at them. A refresh
 * may rewrite the stored grant, so the tests look at the returned token, the requests received and
 * the vault together. Settings, addresses and remembered tokens outlive a single test, so the
 * fixture clears them at the end.
 */
#include "connectors/access.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "connectors/grants.hpp"
#include "connectors/service_calls.hpp"
#include "fake_broker.hpp"
#include "fake_provider.hpp"
#include "settings/vault.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

using namespace tolvet;
using namespace tolvet::oauth;
using namespace tolvet::testing;

namespace {

// A fixed start in seconds, so expiry times and cache lives can be worked out by hand.
constexpr std::int64_t kStart = 1'800'000'000;

class AccessTest : public HomeTest {
 protected:
  // The lambda reads now_ at each call, which is how advance() moves time for the code being
  // tested. The members are built before the body runs, so both fakes already have an address, and
  // the broker a key, to put into the settings.
  AccessTest() : clock_([this] { return clock::Time(std::chrono::seconds(now_.load())); }) {
    BuildSettings s;
    s.google_client_id = "google-client";
    s.google_desktop_secret = Secret("desktop-secret");
    s.slack_client_id = "slack-client";
    s.broker_key = broker_.public_key();
    set_build_settings(s);
    set_token_url("google", token_.base_url() + "/token");
    set_token_url("microsoft", token_.base_url() + "/ms-token");
  }
  // The body runs before the members are destroyed, so the settings and addresses stop pointing at
  // the fakes while these still exist.
  ~AccessTest() override {
    set_build_settings({});
    set_token_url("google", "");
    set_token_url("microsoft", "");
    for (const char* login : {"signin.google", "signin.google.write", "signin.slack", "signin.microsoft", "linear"})
      forget_access(login);
  }
  void advance(std::int64_t seconds) { now_ += seconds; }
  std::int64_t now() const { return now_.load(); }
  void store(const std::string& login, const Json& grant) { vault::put(home(), login, Secret(grant.dump())); }
  // Gives a null Json when the login has no entry, so a comparison with an expected grant fails
  // instead of reading through an empty optional.
  Json stored(const std::string& login) {
    auto s = vault::get(home(), login);
    return s ? Json::parse(s->expose()) : Json();
  }
  std::optional<Broker> broker() { return Broker{broker_.base_url() + "/", Secret("broker-secret")}; }
  std::string token(const std::string& login) { return access(home(), login, broker()).expose(); }
  // Returns "" when access succeeds, so an unexpected token fails the comparison with the wanted
  // message.
  std::string failure(const std::string& login, const std::optional<Broker>& b) {
    try {
      access(home(), login, b);
      return "";
    } catch (const Error& e) {
      return e.text();
    }
  }
  std::string failure(const std::string& login) { return failure(login, broker()); }
  // A Google grant whose access token ends `in` seconds from now.
  Json google(std::optional<std::int64_t> in, bool refresh = true) {
    Json g = {{"provider", "google"}, {"access_token", "ya29.stored"}, {"scopes", {"s"}}};
    // Counted from the clock as it stands: the same arguments give an equal grant only while time
    // has not been moved, and the comparisons with stored() rely on that. Without a value the
    // field is left out, which means no known end.
    if (in) g["expires_at"] = now() + *in;
    if (refresh) g["refresh_token"] = "1//refresh";
    return g;
  }
  // Counts requests to the fake provider only; refreshes through the broker are counted with
  // broker_.calls().
  std::size_t refreshes() const { return token_.requests().size(); }

  // Atomic because the last test asks for tokens from several threads at once, and the clock reads
  // this value. It is declared before clock_ and so outlives the override that reads it.
  std::atomic<std::int64_t> now_{kStart};
  clock::Override clock_;
  FakeProvider token_;
  FakeBroker broker_;
};

}  // namespace

TEST(CacheSeconds, LifeLeftLessTwoMinutesBetweenOneMinuteAndAnHour) {
  // The life left less 120 seconds, held between 60 and 3600: 181 left gives 61, 1000 gives 880,
  // while 150 would give 30 and is lifted to 60. No expiry counts as a full hour. The smallest
  // int64 guards against overflow, since subtracting kStart from it leaves the range of the type.
  const std::vector<std::tuple<std::optional<std::int64_t>, std::int64_t>> cases = {
      {std::nullopt, 3600}, {kStart + 150, 60},  {kStart + 100, 60},   {kStart - 5000, 60},
      {kStart + 180, 60},   {kStart + 181, 61},  {kStart + 1000, 880}, {kStart + 3720, 3600},
      {kStart + 7200, 3600}, {std::numeric_limits<std::int64_t>::max(), 3600},
      {std::numeric_limits<std::int64_t>::min(), 60},
  };
  for (const auto& [expires, want] : cases) EXPECT_EQ(cache_seconds(expires, kStart), want);
}

TEST_F(AccessTest, StoredTokensAndHowLongTheyAreKept) {
  // 150 seconds left: used, and kept the floor of 60 seconds.
  store("signin.google", google(150));
  EXPECT_EQ(token("signin.google"), "ya29.stored");
  // With the vault entry gone only the remembered token can answer, so the calls below show to the
  // second when it is dropped: held at 59 seconds, gone at 60.
  vault::remove(home(), "signin.google");
  advance(59);
  EXPECT_EQ(token("signin.google"), "ya29.stored");
  advance(1);
  EXPECT_EQ(failure("signin.google"), "signed out; sign in again in Settings → Connectors");

  // Two hours left: kept an hour.
  forget_access("signin.google");
  store("signin.google", google(7200));
  EXPECT_EQ(token("signin.google"), "ya29.stored");
  vault::remove(home(), "signin.google");
  // 7200 less 120 would be 7080, so it is the cap of 3600 that ends the memory here.
  advance(3599);
  EXPECT_EQ(token("signin.google"), "ya29.stored");
  advance(1);
  EXPECT_EQ(failure("signin.google"), "signed out; sign in again in Settings → Connectors");

  // No expiry: kept an hour, read again after it, and never refreshed.
  store("signin.google", google(std::nullopt));
  EXPECT_EQ(token("signin.google"), "ya29.stored");
  advance(10 * 365 * 86400);
  EXPECT_EQ(token("signin.google"), "ya29.stored");
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(AccessTest, DirectRefreshInTheLastTwoMinutes) {
  // 100 seconds left is inside the last 120: refreshed with the built-in client, not used.
  store("signin.google", google(100));
  // The reply is queued first, because the call to token() makes the request itself.
  token_.push(ScriptedReply::json(200, {{"access_token", "ya29.fresh"}, {"expires_in", 3599}}));
  EXPECT_EQ(token("signin.google"), "ya29.fresh");
  ASSERT_EQ(refreshes(), 1u);
  const auto req = token_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/token");
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  // The body is form-encoded, so the slashes of 1//refresh go out as %2F%2F. The grant holds no
  // client, so id and secret come from the build settings.
  EXPECT_EQ(req.body, "grant_type=refresh_token&client_id=google-client&refresh_token=1%2F%2Frefresh"
                      "&client_secret=desktop-secret");
  // Without a new refresh token the stored grant is left as it was.
  EXPECT_EQ(stored("signin.google"), google(100));
  // The fresh token is kept for its life less two minutes.
  advance(3599 - 120 - 1);
  // 3599 less 120 is 3479 and the clock has moved 3478, so one second of memory is left and no
  // request goes out.
  EXPECT_EQ(token("signin.google"), "ya29.fresh");
  EXPECT_EQ(refreshes(), 1u);
  // Now the memory is over, and the stored token ran out long ago, so only another refresh can
  // answer.
  advance(1);
  token_.push(ScriptedReply::json(200, {{"access_token", "ya29.third"}, {"expires_in", 3599}}));
  EXPECT_EQ(token("signin.google"), "ya29.third");
  ASSERT_EQ(refreshes(), 2u);
  // The old refresh token again, since none came back.
  EXPECT_NE(token_.requests()[1].body.find("refresh_token=1%2F%2Frefresh"), std::string::npos);
}

TEST_F(AccessTest, RotatedRefreshTokenIsWrittenBack) {
  Json g = google(-10);
  g["client_id"] = "own-id.apps";
  g["client_secret"] = "own-secret";
  store("signin.google", g);
  token_.push(ScriptedReply::json(200, {{"access_token", "ya29.a"}, {"refresh_token", "1//rotated"}, {"expires_in", 600}}));
  EXPECT_EQ(token("signin.google"), "ya29.a");
  // The user's own client is sent, not the built-in one.
  EXPECT_EQ(token_.requests()[0].body,
            "grant_type=refresh_token&client_id=own-id.apps&refresh_token=1%2F%2Frefresh&client_secret=own-secret");
  // The new refresh token, without access token or expiry; scopes and client kept.
  EXPECT_EQ(stored("signin.google"), (Json{{"provider", "google"},
                                           {"refresh_token", "1//rotated"},
                                           {"scopes", {"s"}},
                                           {"client_id", "own-id.apps"},
                                           {"client_secret", "own-secret"}}));
  // 600 less 120 is 480, so the token has just left memory. The vault holds no access token any
  // more, which forces a refresh with the rotated refresh token.
  advance(600 - 120);
  token_.push(ScriptedReply::json(200, {{"access_token", "ya29.b"}, {"expires_in", 600}}));
  EXPECT_EQ(token("signin.google"), "ya29.b");
  EXPECT_NE(token_.requests()[1].body.find("refresh_token=1%2F%2Frotated"), std::string::npos);
}

TEST_F(AccessTest, Failures) {
  EXPECT_EQ(failure("signin.google"), "signed out; sign in again in Settings → Connectors");
  // A plain key is not a grant, so it can't serve as a sign-in. A grant that holds neither an
  // access token nor a refresh token gets the same message below.
  vault::put(home(), "linear", Secret("lin_api_plain"));
  EXPECT_EQ(failure("linear"), "that sign-in needs doing again (Settings → Connectors)");
  store("signin.google", Json{{"provider", "google"}, {"scopes", Json::array()}});
  EXPECT_EQ(failure("signin.google"), "that sign-in needs doing again (Settings → Connectors)");
  // 60 seconds left is already inside the last two minutes. Without a refresh token nothing can
  // renew it, so the call fails although the token has not ended yet.
  store("signin.google", google(60, false));
  EXPECT_EQ(failure("signin.google"), "that sign-in has run out; sign in again in Settings → Connectors");

  // An unknown provider: its good token is used, an expired one cannot be refreshed.
  Json other = google(3600);
  other["provider"] = "myspace";
  store("signin.google", other);
  EXPECT_EQ(token("signin.google"), "ya29.stored");
  // The good token was remembered by the call above; without this line it would answer again and
  // the expired grant would not be looked at.
  forget_access("signin.google");
  other["expires_at"] = now() - 1;
  store("signin.google", other);
  EXPECT_EQ(failure("signin.google"), "unknown sign-in");

  // Microsoft has no client in this build and the grant holds none.
  Json ms = google(-1);
  ms["provider"] = "microsoft";
  store("signin.microsoft", ms);
  EXPECT_EQ(failure("signin.microsoft"), "this build can't refresh Microsoft 365");

  // Refusals and odd answers of the token address; each leaves the stored grant as it was.
  store("signin.google", google(-1));
  // In order: an error answer, an answer without an access token, and a body that is not JSON. The
  // second one brings a new refresh token, yet it must not be written back, because the refresh as
  // a whole failed.
  const std::vector<std::pair<ScriptedReply, std::string>> answers = {
      {ScriptedReply::json(400, {{"error", "invalid_grant"}}),
       "Google refused the sign-in; sign in again in Settings → Connectors"},
      {ScriptedReply::json(200, {{"refresh_token", "1//only"}}), "Google gave no access"},
      {ScriptedReply::text(502, "<html>bad gateway</html>", "text/html"), "the sign-in service answered oddly"},
  };
  for (const auto& [reply, want] : answers) {
    token_.push(reply);
    // A failure is not remembered: each round asks the token address again and gets the reply just
    // pushed.
    EXPECT_EQ(failure("signin.google"), want);
    EXPECT_EQ(stored("signin.google"), google(-1)) << want;
  }
  // Port 1 is expected to have no listener, so the connection itself fails and no answer has to be
  // read.
  set_token_url("google", "http://127.0.0.1:1/token");
  EXPECT_EQ(failure("signin.google"), "couldn't reach the sign-in service");
  // A later call tries again.
  set_token_url("google", token_.base_url() + "/token");
  token_.push(ScriptedReply::json(200, {{"access_token", "ya29.late"}}));
  EXPECT_EQ(token("signin.google"), "ya29.late");
}

TEST_F(AccessTest, BrokeredRefresh) {
  // 30 seconds left is inside the last two minutes, so the old access token is passed over and a
  // refresh is made.
  store("signin.slack", Json{{"provider", "slack"}, {"access_token", "xoxp-old"}, {"refresh_token", "xoxe-1"},
                             {"expires_at", now() + 30}, {"scopes", {"search:read"}}});
  broker_.answer({{"access_token", "xoxp-new"}, {"refresh_token", "xoxe-2"}, {"expires_in", 43200}});
  EXPECT_EQ(token("signin.slack"), "xoxp-new");
  auto calls = broker_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "refresh");
  EXPECT_EQ(calls[0].provider, "slack");
  EXPECT_EQ(calls[0].authorization, "Bearer broker-secret");
  // The fake broker yields an object only if it could open the box with its own key; for a box
  // sealed to another key the value is null, as the next test shows.
  ASSERT_TRUE(calls[0].opened.is_object());
  EXPECT_EQ(calls[0].opened["refresh_token"], "xoxe-1");
  EXPECT_EQ(calls[0].opened["at"], now());
  EXPECT_EQ(calls[0].opened["reply_key"].get<std::string>().size(), 43u);
  // Holds the sealed request to exactly these three fields, so one that is added later fails here.
  EXPECT_EQ(calls[0].opened.size(), 3u);
  EXPECT_EQ(stored("signin.slack")["refresh_token"], "xoxe-2");
  // As in the direct refresh with rotation, the vault gets the new refresh token but not the new
  // access token.
  EXPECT_FALSE(stored("signin.slack").contains("access_token"));
}

TEST_F(AccessTest, BrokerFailures) {
  store("signin.slack", Json{{"provider", "slack"}, {"refresh_token", "xoxe-1"}, {"scopes", Json::array()}});
  EXPECT_EQ(failure("signin.slack", std::nullopt), "this Mac needs its Wendle address first (Settings → Phones)");
  EXPECT_EQ(failure("signin.slack", Broker{broker_.base_url(), Secret()}),
            "this Mac needs its Wendle address first (Settings → Phones)");
  // The broker's own words are passed on when its error field is a string; an empty body or a
  // number there falls back to a general refusal. A 200 answer without a proper box is refused
  // too, so success is not judged by the status alone.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {403, R"({"error":"this Mac isn't joined"})", "this Mac isn't joined"},
      {500, "", "Wendle's service refused the sign-in"},
      {400, R"({"error":7})", "Wendle's service refused the sign-in"},
      {200, R"({"sealed":"AQ"})", "not a sealed box"},
      {200, R"({})", "not a sealed box"},
  };
  for (const auto& [status, body, want] : cases) {
    broker_.answer_plain(status, body);
    EXPECT_EQ(failure("signin.slack"), want) << body;
  }
  // A box sealed to another key does not open at the broker.
  FakeBroker other;
  // The settings are filled by position, so these values must follow the order of the struct's
  // fields. The request still goes to broker_, which can't open what was sealed for the other one.
  set_build_settings({"", "slack-client", "", "", "", Secret(), other.public_key()});
  EXPECT_EQ(failure("signin.slack"), "Wendle's service refused the sign-in");
  EXPECT_TRUE(broker_.calls().back().opened.is_null());
  // The broker's refusal of the token: the provider refused the sign-in.
  set_build_settings({"", "slack-client", "", "", "", Secret(), broker_.public_key()});
  broker_.answer({{"error", "invalid_refresh_token"}});
  EXPECT_EQ(failure("signin.slack"), "Slack refused the sign-in; sign in again in Settings → Connectors");
  set_build_settings({"", "slack-client", "", "", "", Secret(), ""});
  EXPECT_EQ(failure("signin.slack"), "this build of Wendle can't sign in through its service");
  // The missing broker key is reported although the address below can't be reached, so this check
  // comes before any connection.
  set_build_settings({});
  EXPECT_EQ(failure("signin.slack", Broker{"http://127.0.0.1:1", Secret("s")}),
            "this build of Wendle can't sign in through its service");
}

// Callers that all find the token run out make one refresh between them and share its token.
TEST_F(AccessTest, ConcurrentCallersMakeOneRefresh) {
  constexpr int kCallers = 6;
  store("signin.slack", Json{{"provider", "slack"}, {"refresh_token", "xoxe-1"}, {"scopes", Json::array()}});
  broker_.answer({{"access_token", "xoxp-shared"}, {"refresh_token", "xoxe-2"}, {"expires_in", 43200}});
  // Waits for a caller that starts a refresh of its own: it would get this refusal in place of the
  // shared token, and the comparison below would fail.
  broker_.answer({{"error", "invalid_refresh_token"}});
  // The broker holds the first answer while further calls may still arrive.
  broker_.gather(2, std::chrono::milliseconds(300));
  // Holds each thread until all six have arrived, so they ask at nearly the same moment.
  std::latch go(kCallers);
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      // Caught inside the thread, because an exception that leaves a thread's function ends the
      // whole program.
      try {
        got[i] = token("signin.slack");
      } catch (const Error& e) {
        got[i] = e.text();
      }
    });
  for (auto& c : callers) c.join();
  for (const auto& g : got) EXPECT_EQ(g, "xoxp-shared");
  EXPECT_EQ(broker_.calls().size(), 1u);
  EXPECT_EQ(stored("signin.slack")["refresh_token"], "xoxe-2");
}
