#include "forwarder.hpp"

#include "engine/engine.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tolvet::app {
namespace {

Event notice(int i) { return ev::Notice{"n" + std::to_string(i)}; }

// Runs the forwarder until it has sent `count` payloads.
std::vector<std::string> forward(EventChannel::Receiver rx, std::size_t count) {
  std::vector<std::string> sent;
  std::stop_source stop;
  forward_events(std::move(rx), stop.get_token(), [&](const std::string& p) {
    sent.push_back(p);
    if (sent.size() == count) stop.request_stop();
  });
  return sent;
}

TEST(Forwarder, SendsEveryEventAsThePagesText) {
  EventChannel ch(16);
  auto rx = ch.subscribe();
  ch.send(notice(1));
  ch.send(ev::Run{2, false, true});
  auto sent = forward(std::move(rx), 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], event_text(notice(1)));
  EXPECT_EQ(sent[1], event_text(Event{ev::Run{2, false, true}}));
  EXPECT_EQ(json::parse(sent[1])["type"], "run");
  // The stand-in for lost events reads like the engine's own "reloaded" event.
  EXPECT_EQ(std::string(kReloaded), event_text(Event{ev::Reloaded{}}));
}

// A chat event of a message the chat shows clipped reaches the page from the engine as the notice
// to read the chat again, never with its whole text (`Tolvet::emit` decides which); a short one goes
// whole.
class ForwarderFromTheEngine : public testing::HomeTest {
 protected:
  void SetUp() override {
    EngineOptions o;
    o.start_clock = false;
    engine_.emplace(Tolvet::open(Paths::resolve(), std::move(o)));
  }
  void TearDown() override { engine_->shutdown(); }
  std::optional<Tolvet> engine_;
};

TEST_F(ForwarderFromTheEngine, AMessageTheChatClipsGoesAsTheSessionNotice) {
  auto chat_of = [](std::size_t bytes) {
    return Event{ev::Chat{3, 4, {ChatItem{"9:0", "2026-01-01T00:00:00Z", "human", std::nullopt, std::string(bytes, 'c')}}}};
  };
  auto rx = engine_->subscribe();
  engine_->emit(chat_of(1000));
  engine_->emit(chat_of(17u << 20));
  // What the engine sends of its own meanwhile is passed over; events lost end the forwarding.
  std::vector<std::string> sent;
  std::stop_source stop;
  forward_events(std::move(rx), stop.get_token(), [&](const std::string& p) {
    const std::string type = json::parse(p)["type"];
    if (type == "chat" || type == "session" || type == "reloaded") sent.push_back(p);
    if (sent.size() == 2 || type == "reloaded") stop.request_stop();
  });
  EXPECT_EQ(sent, (std::vector<std::string>{event_text(chat_of(1000)), event_text(Event{ev::Session{3}})}));
}

TEST(Forwarder, OneReloadedPerOverflowThenTheOldestEventsStillHeld) {
  EventChannel ch(4);
  auto rx = ch.subscribe();
  for (int i = 0; i < 10; ++i) ch.send(notice(i));  // six lost
  std::vector<std::string> sent;
  std::stop_source stop;
  std::jthread forwarder([&] {
    forward_events(std::move(rx), stop.get_token(), [&](const std::string& p) {
      sent.push_back(p);
      if (sent.size() == 5) {
        // The page is slow again: another overflow while it takes this one.
        for (int i = 10; i < 20; ++i) ch.send(notice(i));
      }
      if (sent.size() == 10) stop.request_stop();
    });
  });
  forwarder.join();
  const std::vector<std::string> expected = {
      kReloaded,           event_text(notice(6)),  event_text(notice(7)),  event_text(notice(8)),
      event_text(notice(9)), kReloaded,            event_text(notice(16)), event_text(notice(17)),
      event_text(notice(18)), event_text(notice(19)),
  };
  EXPECT_EQ(sent, expected);
}

TEST(Forwarder, AFailedSendIsIgnoredAndAStopEndsTheWait) {
  EventChannel ch(8);
  auto rx = ch.subscribe();
  ch.send(notice(1));
  ch.send(notice(2));
  std::atomic<int> sent{0};
  std::stop_source stop;
  std::jthread forwarder([&] {
    forward_events(std::move(rx), stop.get_token(), [&](const std::string&) {
      if (++sent == 1) throw std::runtime_error("the page is gone");
    });
  });
  // The forwarder goes on after the failed send, then waits for a third event; a stop ends it.
  while (sent.load() < 2) std::this_thread::yield();
  stop.request_stop();
  forwarder.join();
  EXPECT_EQ(sent.load(), 2);
}

}  // namespace
}  // namespace tolvet::app
