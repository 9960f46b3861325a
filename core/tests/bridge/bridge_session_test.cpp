#include "bridge/session.hpp"
#include "bridge/fanout.hpp"

#include "base/clock.hpp"
#include "bridge_fixture.hpp"
#include "dispatch/snapshot.hpp"
#include "phone/pairing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tolvet {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using Session = BridgeTest;

TEST_F(Session, LocalBrowserRunsRequestsWithoutSigningIn) {
  start();
  auto ws = local();
  EXPECT_EQ(ws->recv_text(), R"({"auth":"ok","local":true})");
  ws->send(Json{{"id", 7}, {"req", {{"op", "whoami"}}}});
  EXPECT_EQ(ws->recv_text(), R"({"id":7,"ok":{"device":null,"local":true}})");

  // A frame that is no JSON gets no answer; the next request is answered as usual.
  ws->send_text("{not json");
  ws->send(Json{{"req", {{"op", "whoami"}}}});
  EXPECT_EQ(ws->recv_reply(), (Json{{"id", nullptr}, {"ok", {{"device", nullptr}, {"local", true}}}}));
  // JSON that is no object is a bad request with "id" null.
  ws->send_text("5");
  Json bad = ws->recv_reply();
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_EQ(bad["err"].get<std::string>().rfind("bad request: ", 0), 0u) << bad;
  // Arrays are requests too, and binary frames are ignored.
  ws->send_binary("\x01\x02");
  EXPECT_EQ(ws->call("a", Json::array({"devices"})), (Json{{"id", "a"}, {"ok", Json::array()}}));
  // The Mac's own page manages phones.
  Json started = ws->call(1, {{"op", "pair_start"}});
  EXPECT_EQ(started["ok"]["minutes"], 10);
  // Errors of the engine come with their causes.
  EXPECT_EQ(ws->call(2, {{"op", "queue_cancel"}, {"id", 999999}}),
            (Json{{"id", 2}, {"err", "only a message that hasn't started can be cancelled"}}));
}

TEST_F(Session, PhonePairsWithACodeAndSignsInWithItsToken) {
  start();
  auto rx = engine.subscribe();
  const std::string code = new_code(engine);
  std::string token;
  std::int64_t device_id = 0;
  {
    auto ws = remote();
    EXPECT_EQ(ws->recv(), (Json{{"auth", "required"}, {"passcode", false}}));
    ws->send(Json{{"auth", {{"pair", code}}}});
    Json ok = ws->recv();
    EXPECT_EQ(ok["auth"], "ok");
    EXPECT_EQ(ok["local"], false);
    EXPECT_EQ(ok["device"]["name"], "A phone");
    EXPECT_TRUE(ok["device"]["passkey_setup"]);
    token = ok["token"];
    device_id = ok["device"]["id"];
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(ws->call(1, {{"op", "whoami"}})["ok"]["device"]["id"], device_id);
  }
  bool announced = false;
  while (auto item = rx.try_recv())
    if (auto* e = std::get_if<Event>(&*item)) announced = announced || event_type(*e) == "devices";
  EXPECT_TRUE(announced);

  auto again = remote();
  again->recv();
  again->send(Json{{"auth", {{"token", token}}}});
  Json ok = again->recv();
  EXPECT_EQ(ok["auth"], "ok");
  EXPECT_EQ(ok["device"]["id"], device_id);
  EXPECT_TRUE(ok["token"].is_null());
  // A phone never manages phones.
  EXPECT_EQ(again->call(2, {{"op", "pair_start"}})["err"],
            "pairing and removing phones is done only from the Mac Wendle runs on");

  // The code was used up.
  auto late = remote();
  late->recv();
  late->send(Json{{"auth", {{"pair", code}, {"name", "Bo"}}}});
  EXPECT_EQ(late->recv(), (Json{{"auth", "denied"}, {"reason", "that pairing code is unknown, used or expired"}}));
  EXPECT_TRUE(late->ended());
}

TEST_F(Session, DenialsComeAfterTheDelayAndEndTheConnection) {
  auto o = options();
  o.timing.deny_delay = 150ms;
  start(std::move(o));
  struct Case {
    std::string first;
    Json denial;
  } cases[] = {
      {"not json", {{"auth", "denied"}, {"reason", "not signed in"}}},
      {R"({"auth":"letmein"})", {{"auth", "denied"}, {"reason", "not signed in"}}},
      {R"({"auth":{"passcode":"letmein"}})", {{"auth", "denied"}, {"reason", "not signed in"}}},
      {R"({"auth":{"token":"nope"}})", {{"auth", "denied"}, {"reason", "this phone isn't paired any more"}}},
      {R"({"auth":{"pair":"ABCD-EFGH"}})",
       {{"auth", "denied"}, {"reason", "that pairing code is unknown, used or expired"}}},
  };
  for (const auto& c : cases) {
    auto ws = remote();
    ws->recv();
    const auto sent = std::chrono::steady_clock::now();
    ws->send_text(c.first);
    EXPECT_EQ(ws->recv(), c.denial) << c.first;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms) << c.first;
    EXPECT_TRUE(ws->ended()) << c.first;
  }
  // A first frame that is not text, or a close, ends the connection without an answer.
  auto binary = remote();
  binary->recv();
  binary->send_binary("x");
  EXPECT_TRUE(binary->ended());
}

TEST_F(Session, PasscodeSignInWhenTheBridgeHasOne) {
  auto o = options();
  o.passcode = Secret(" open sesame ");
  start(std::move(o));
  auto ws = remote();
  EXPECT_EQ(ws->recv(), (Json{{"auth", "required"}, {"passcode", true}}));
  ws->send(Json{{"auth", " open sesame "}});
  EXPECT_EQ(ws->recv(), (Json{{"auth", "ok"}, {"device", nullptr}, {"local", false}, {"token", nullptr}}));
  EXPECT_EQ(ws->call(1, {{"op", "unpair_self"}}), (Json{{"id", 1}, {"err", "this connection isn't a paired device"}}));
  EXPECT_EQ(ws->call(2, {{"op", "whoami"}})["ok"], (Json{{"device", nullptr}, {"local", false}}));

  auto wrong = remote();
  wrong->recv();
  wrong->send(Json{{"auth", {{"passcode", "open sesame"}}}});  // spaces count
  EXPECT_EQ(wrong->recv()["reason"], "not signed in");
}

TEST_F(Session, BlankPasscodeMeansNone) {
  auto o = options();
  o.passcode = Secret("   ");
  start(std::move(o));
  auto ws = remote();
  EXPECT_EQ(ws->recv()["passcode"], false);
  ws->send(Json{{"auth", "   "}});
  EXPECT_EQ(ws->recv()["reason"], "not signed in");
}

TEST_F(Session, UnpairSelfRevokesAnswersAndEndsTheConnection) {
  start();
  const std::string code = new_code(engine);
  auto ws = remote();
  ws->recv();
  ws->send(Json{{"auth", {{"pair", code}, {"name", "Ada"}}}});
  const std::string token = ws->recv()["token"];
  EXPECT_EQ(ws->call(1, {{"op", "unpair_self"}}), (Json{{"id", 1}, {"ok", Json::object()}}));
  EXPECT_TRUE(engine.db()->devices().empty());
  EXPECT_TRUE(ws->ended());

  auto again = remote();
  again->recv();
  again->send(Json{{"auth", {{"token", token}}}});
  EXPECT_EQ(again->recv()["reason"], "this phone isn't paired any more");
}

TEST_F(Session, EventsReachEveryConnectionAndStreamsAreThrottledPerAgent) {
  start();
  auto mac = local();
  mac->recv();
  auto phone = std::make_unique<WsClient>(port(), remote_headers());
  const std::string code = new_code(engine);
  phone->recv();
  phone->send(Json{{"auth", {{"pair", code}}}});
  phone->recv();
  // Both are running once they answer a request.
  mac->call(1, {{"op", "whoami"}});
  phone->call(1, {{"op", "whoami"}});

  engine.emit(ev::Stream{1, 1, "He"});
  engine.emit(ev::Stream{1, 1, "Hello"});  // within 500 ms of the first: dropped
  engine.emit(ev::Stream{2, 5, "Hi"});     // another agent: passes
  engine.emit(ev::Notice{"end"});
  for (auto* ws : {mac.get(), phone.get()}) {
    std::vector<Json> got;
    for (;;) {
      Json j = ws->recv();
      // Other events (the pairing's own, for one) may still be on their way; only these count here.
      if (!j.contains("event") || (j["event"]["type"] != "stream" && j["event"]["type"] != "notice")) continue;
      got.push_back(j["event"]);
      if (j["event"]["type"] == "notice") break;
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Json{{"type", "stream"}, {"agent_id", 1}, {"session_id", 1}, {"text", "He"}}));
    EXPECT_EQ(got[1]["agent_id"], 2);
    EXPECT_EQ(got[2], (Json{{"type", "notice"}, {"text", "end"}}));
  }
}

TEST_F(Session, PingsCountUp) {
  auto o = options();
  o.timing.ping_every = 20ms;
  start(std::move(o));
  auto ws = local();
  ws->recv();
  Json first, second;
  do first = ws->recv(); while (!first.contains("ping"));
  do second = ws->recv(); while (!second.contains("ping"));
  EXPECT_EQ(first, (Json{{"ping", 1}}));
  EXPECT_EQ(second, (Json{{"ping", 2}}));
}

TEST_F(Session, LargeMessagesUpToTheLimitArrive) {
  start();
  auto ws = local();
  ws->recv();
  // A request of 20 MiB is read whole and answered.
  Json big{{"id", 1}, {"req", {{"op", "whoami"}, {"pad", std::string(20u << 20, 'x')}}}};
  ws->send(big);
  EXPECT_EQ(ws->recv_reply()["ok"]["local"], true);
}

// The sign-in rules without a socket, on a clock the test moves.
class SignInRules : public BridgeTest {
 protected:
  SignInRules() {
    b.monotonic = [this] { return now_; };
    b.misses = std::make_shared<bridge::Misses>(b.monotonic);
  }
  std::string reason(const Json& auth) {
    auto s = bridge::sign_in(b, auth);
    return s.accepted ? "ok" : s.reason;
  }
  std::chrono::steady_clock::time_point now_{};
  bridge::Bridge b{engine};
};

TEST_F(SignInRules, TwentyMissesInTenMinutesPauseCodesAndPasscodesButNotTokens) {
  auto r = phone::redeem_with(*engine.db(), new_code(engine), "Ada", std::nullopt);
  const std::string token = r.token.expose();
  for (int i = 0; i < 25; ++i) EXPECT_EQ(reason({{"token", "unknown"}}), "this phone isn't paired any more");
  EXPECT_FALSE(b.locked_out());  // unknown tokens never count

  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(reason(i % 2 ? Json("guess") : Json{{"pair", "WRONGCODE"}}).substr(0, 4), i % 2 ? "not " : "that");
    now_ += 10s;
  }
  EXPECT_FALSE(b.locked_out());
  EXPECT_EQ(reason(nullptr), "not signed in");  // the twentieth
  EXPECT_TRUE(b.locked_out());
  const std::string locked = std::string(bridge::kLockedOut);
  EXPECT_EQ(reason({{"pair", new_code(engine)}}), locked);  // even a right code
  EXPECT_EQ(reason("guess"), locked);
  EXPECT_EQ(reason({{"token", token}}), "ok");

  // The first miss was 190 seconds before the last: at 600 seconds it still counts, after that not.
  now_ += 410s;
  EXPECT_EQ(reason("guess"), locked);
  now_ += 1s;
  EXPECT_EQ(reason("guess"), "not signed in");  // one more try
  EXPECT_EQ(reason("guess"), locked);            // and the lockout holds again
}

// A snapshot's answer carries the kept text itself, shared by every caller rather than copied into
// each answer; joined, it is to the byte the request's id and what a fresh snapshot answers. Other
// answers are whole texts.
TEST_F(Session, SnapshotAnswersShareTheKeptTextWithoutCopyingIt) {
  // The clock stands still, so the kept text stays good for the whole test.
  const clock::Override still(clock::now());
  bridge::Bridge b{engine};
  const bridge::Caller local{std::nullopt, true};
  // The first snapshot's own lasting steps make the next one be taken again; that one is kept.
  b.snapshots->text(engine);
  const auto kept = b.snapshots->text(engine);
  const std::uint64_t taken = b.snapshots->taken();
  struct Case {
    const char* why;
    Json id;
    const char* op;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"number id", 1, "snapshot", true},
      {"text id", "two", "snapshot", true},
      {"null id", nullptr, "snapshot", true},
      {"array id", Json::array({4, "x"}), "snapshot", true},
      {"another op", 5, "whoami", false},
  };
  for (const Case& c : cases) {
    const bridge::Frame frame = bridge::answer_request(b, local, Json{{"id", c.id}, {"req", {{"op", c.op}}}});
    if (c.kept) {
      ASSERT_TRUE(frame.body) << c.why;
      EXPECT_EQ(frame.body.get(), kept.get()) << c.why;
      EXPECT_TRUE(frame.joined() == json::dump(Json{{"id", c.id}, {"ok", dispatch::snapshot(engine)}})) << c.why;
    } else {
      EXPECT_FALSE(frame.body) << c.why;
      EXPECT_EQ(frame.joined(), json::dump(Json{{"id", c.id}, {"ok", {{"device", nullptr}, {"local", true}}}})) << c.why;
    }
    EXPECT_EQ(frame.size(), frame.joined().size()) << c.why;
  }
  EXPECT_EQ(b.snapshots->taken(), taken);
}

// The devices answered on a worker, to a phone or to this computer, are the bridge's one kept text
// too: read from the store once while nothing is written, and read again after a write.
TEST_F(Session, DevicesAnswersOnTheWorkersShareTheKeptText) {
  bridge::Bridge b{engine};
  const Device phone = engine.db()->device_add("Ada", "hash-a", false);
  const std::vector<bridge::Caller> callers = {{std::nullopt, true}, {phone, false}};
  const auto ask = [&](const bridge::Caller& caller) {
    const bridge::Frame frame = bridge::answer_request(b, caller, Json{{"id", 1}, {"req", {{"op", "devices"}}}});
    EXPECT_EQ(frame.joined(), json::dump(Json{{"id", 1}, {"ok", engine.db()->devices()}}));
    return frame.body;
  };
  const auto kept = ask(callers[0]);
  ASSERT_TRUE(kept);
  for (const auto& caller : callers) EXPECT_EQ(ask(caller).get(), kept.get()) << caller.local;
  EXPECT_EQ(b.devices->reads(), 1u);
  engine.db()->device_add("Bo", "hash-b", false);
  for (const auto& caller : callers) EXPECT_NE(ask(caller).get(), kept.get()) << caller.local;
  EXPECT_EQ(b.devices->reads(), 2u);
}

TEST(EventFrames, ThrottleStreamsPerAgentAndTellOfLostEvents) {
  bridge::StreamThrottle t{500ms, {}};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(t.pass(1, t0));
  EXPECT_FALSE(t.pass(1, t0 + 200ms));
  EXPECT_TRUE(t.pass(2, t0 + 200ms));
  EXPECT_FALSE(t.pass(1, t0 + 499ms));
  EXPECT_TRUE(t.pass(1, t0 + 500ms));

  // A reader that falls more than the events held behind gets one "reloaded".
  bridge::Fanout fanout({4096, 64u << 20});
  auto reader = fanout.join([] {}, nullptr);
  fanout.publish(Event(ev::Agents{}));
  EXPECT_EQ(*reader->next()->text, R"({"event":{"type":"agents"}})");
  for (int i = 0; i < 5000; ++i) fanout.publish(Event(ev::Notice{"n"}));
  EXPECT_EQ(*reader->next()->text, R"({"event":{"type":"reloaded"}})");
  EXPECT_EQ(*reader->next()->text, R"({"event":{"text":"n","type":"notice"}})");
}

}  // namespace
}  // namespace tolvet
