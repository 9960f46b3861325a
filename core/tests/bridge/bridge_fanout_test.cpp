// The engine's events on their way to the connections: each made into its text once and shared,
// held once for all of them, read by each at its own pace and never ahead of an answer; long ones
// sent as small notices. Every server here is a real one on 127.0.0.1 and a free port.
#include "bridge/fanout.hpp"

#include "bridge_fixture.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvet {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using BridgeFanout = BridgeTest;

Event chat_of(std::int64_t agent, std::size_t bytes) {
  return ev::Chat{agent, 4, {ChatItem{"9:0", "2026-01-01T00:00:00Z", "human", std::nullopt, std::string(bytes, 'c')}}};
}

TEST(Fanout, EachTextIsMadeOnceSharedByEveryReaderAndLetGoOnceAllReadIt) {
  bridge::Fanout fanout({4096, 64u << 20});
  fanout.publish(Event(ev::Notice{"before anyone reads"}));
  EXPECT_EQ(fanout.made(), 0u);  // no one to send it to

  int woken = 0, alerted = 0;
  auto a = fanout.join([&] { ++woken; }, [&] { ++alerted; });
  auto b = fanout.join([] {}, nullptr);
  auto c = fanout.join([] {}, nullptr);
  EXPECT_EQ(a->next(), nullptr);  // nothing yet: it waits, and the next event wakes it
  fanout.publish(chat_of(1, 1000));
  fanout.publish(Event(ev::Devices{}));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(alerted, 1);  // at once, whatever it has still to read
  EXPECT_EQ(fanout.made(), 2u);
  const std::size_t held = fanout.bytes();
  EXPECT_GT(held, 1000u);

  const auto chat = a->next();
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(Json::parse(*chat->text)["event"]["items"][0]["text"], std::string(1000, 'c'));
  for (auto* r : {b.get(), c.get()}) EXPECT_EQ(r->next()->text, chat->text);  // the very same text
  const std::string devices = R"({"event":{"type":"devices"}})";
  EXPECT_EQ(*a->next()->text, devices);
  EXPECT_EQ(*c->next()->text, devices);
  EXPECT_EQ(fanout.bytes(), devices.size());  // everyone read the chat; b has not read the second yet
  b.reset();                                  // gone: it holds nothing
  EXPECT_EQ(fanout.bytes(), 0u);
  EXPECT_EQ(a->next(), nullptr);
}

TEST(Fanout, AReaderFallingBehindTheBoundsGetsOneReloadedAndGoesOnWithTheOldestHeld) {
  struct Case {
    bridge::Fanout::Bounds bounds;
    std::size_t text;  // each event's text, about
    int published;
    int held;  // events still there for the reader that fell behind
  } cases[] = {{{4, 64u << 20}, 10, 6, 4}, {{4096, 40u << 10}, 9000, 10, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bounds.events) + " events, " + std::to_string(c.bounds.bytes) + " bytes");
    bridge::Fanout fanout(c.bounds);
    auto slow = fanout.join([] {}, nullptr);
    auto quick = fanout.join([] {}, nullptr);
    for (int i = 0; i < c.published; ++i) {
      fanout.publish(Event(ev::Notice{std::to_string(i) + std::string(c.text, ' ')}));
      EXPECT_NE(quick->next(), nullptr);
    }
    EXPECT_LE(fanout.bytes(), c.bounds.bytes);
    EXPECT_EQ(*slow->next()->text, R"({"event":{"type":"reloaded"}})");
    for (int i = c.published - c.held; i < c.published; ++i)
      EXPECT_EQ(Json::parse(*slow->next()->text)["event"]["text"], std::to_string(i) + std::string(c.text, ' '));
    EXPECT_EQ(slow->next(), nullptr);
  }
}

TEST(Fanout, LongEventsGoOutAsSmallNotices) {
  bridge::Fanout fanout({4096, 4u << 20});  // a quarter: 1 MiB
  auto reader = fanout.join([] {}, nullptr);
  struct Case {
    Event event;
    Json sent;  // the event as it goes out; null: whole
  } cases[] = {
      {chat_of(3, 200u << 10), nullptr},
      // A message the chat shows clipped comes from the engine as the notice already (`Tolvet::emit`).
      {chat_of(3, 300u << 10), nullptr},
      {chat_of(3, 2u << 20), Json{{"type", "session"}, {"agent_id", 3}}},  // the page reads the chat again
      {ev::Notice{std::string(2u << 20, 'n')}, Json{{"type", "reloaded"}}},
      {ev::Stream{5, 6, std::string(2u << 20, 's')}, Json{{"type", "reloaded"}}},
  };
  for (auto& c : cases) {
    fanout.publish(c.event);
    const auto made = reader->next();
    ASSERT_NE(made, nullptr);
    EXPECT_LE(made->text->size(), 1u << 20);
    EXPECT_EQ(Json::parse(*made->text)["event"], c.sent.is_null() ? event_json(c.event) : c.sent);
  }
}

TEST_F(BridgeFanout, AnEventReachesEveryConnectionAsOneTextMadeOnce) {
  start();
  std::vector<std::unique_ptr<WsClient>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(local());
  for (auto& ws : conns) ws->recv();
  std::string token;
  conns.push_back(paired_phone(port(), engine, &token));
  conns.push_back(again(port(), token));
  // Every connection has had every event so far once it has this one.
  engine.emit(ev::Notice{"ready"});
  for (auto& ws : conns) EXPECT_EQ(ws->recv_event("notice")["text"], "ready");
  const auto before = server->event_texts();

  engine.emit(ev::Notice{"one"});
  engine.emit(ev::Stream{1, 2, "two"});
  engine.emit(ev::Notice{"three"});
  for (auto& ws : conns) {
    EXPECT_EQ(ws->recv_event("notice")["text"], "one");
    EXPECT_EQ(ws->recv_event("stream")["text"], "two");
    EXPECT_EQ(ws->recv_event("notice")["text"], "three");
  }
  EXPECT_EQ(server->event_texts() - before, 3u);  // not one per connection
}

TEST_F(BridgeFanout, AnAnswerGoesOutAheadOfTheEventsThatCameBeforeIt) {
  std::mutex mu;
  std::condition_variable changed;
  bool asked = false, go = false;
  auto o = options();
  o.before_answer = [&](const Json& message) {
    if (message["id"] != 2) return;
    std::unique_lock lock(mu);
    asked = true;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return go; });
  };
  start(std::move(o));
  auto mac = local();
  mac->recv();
  EXPECT_TRUE(served(*mac, 1));
  // More than the socket's buffers take: the bridge holds the rest while the page does not read.
  constexpr int kEvents = 32;
  // Each is taken into the bridge's window before the next comes, so that the engine's own channel,
  // bounded in bytes, never drops one: it is the bridge's queue that this test fills.
  const auto made = server->event_texts();
  for (int i = 0; i < kEvents; ++i) {
    engine.emit(ev::Notice{std::to_string(i) + std::string(1u << 20, 'n')});
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (server->event_texts() < made + i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(server->event_texts(), made + i + 1);
  }
  mac->send(Json{{"id", 2}, {"req", {{"op", "whoami"}}}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return asked; }));
    go = true;
    changed.notify_all();
  }
  int before = 0, after = 0;
  bool answered = false;
  while (before + after < kEvents) {
    const Json j = mac->recv();
    if (j.contains("id")) {
      EXPECT_EQ(j["ok"]["local"], true);
      answered = true;
    } else if (j.contains("event") && j["event"]["type"] == "notice") {
      ++(answered ? after : before);
    } else if (j.contains("event") && j["event"]["type"] == "reloaded") {
      FAIL() << "the connection was told to reload after " << before + after << " events";
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_LT(before, kEvents / 2);  // what the socket took before it was answered, at most
}

TEST_F(BridgeFanout, AConnectionThatFallsBehindTheEventsHeldIsToldToReloadAndStays) {
  auto o = options();
  o.limits.event_bytes = 4u << 20;
  start(std::move(o));
  auto mac = local();
  mac->recv();
  EXPECT_TRUE(served(*mac, 1));
  auto quick = local();  // reads as they come
  quick->recv();
  EXPECT_TRUE(served(*quick, 1));
  // A long chat goes out as a notice of its agent's session; the rest fill the window many times
  // over while `mac` reads nothing.
  engine.emit(chat_of(7, 2u << 20));
  EXPECT_EQ(mac->recv_event("session"), (Json{{"type", "session"}, {"agent_id", 7}}));
  constexpr int kEvents = 64;
  for (int i = 0; i < kEvents; ++i) engine.emit(ev::Notice{std::to_string(i) + std::string(512u << 10, 'n')});
  engine.emit(ev::Notice{"last"});
  for (Json e; e["text"] != "last";) e = quick->recv_event("notice");
  bool reloaded = false;
  int notices = 0;
  for (;;) {
    const Json e = mac->recv().value("event", Json::object());
    if (e["type"] == "reloaded") reloaded = true;
    if (e["type"] != "notice") continue;
    if (e["text"] == "last") break;
    ++notices;
  }
  EXPECT_TRUE(reloaded);
  EXPECT_LT(notices, kEvents);
  EXPECT_TRUE(served(*mac, 2));
}

}  // namespace
}  // namespace tolvet
