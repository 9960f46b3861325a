#include "forwarder.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// A chat event of a message the chat shows clipped reaches the page as the notice to read the chat
// again, never with its whole text; a shorter one goes whole.
TEST(Forwarder, AMessageTheChatClipsGoesAsTheSessionNotice) {
  auto chat_of = [](std::size_t bytes) {
    return Event{ev::Chat{3, 4, {ChatItem{"9:0", "2026-01-01T00:00:00Z", "human", std::nullopt, std::string(bytes, 'c')}}}};
  };
  struct Case {
    std::size_t bytes;
    bool whole;
  } cases[] = {{1000, true}, {200u << 10, true}, {300u << 10, false}, {17u << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Event event = chat_of(c.bytes);
    EXPECT_EQ(forward_text(EventChannel::Item(event)), c.whole ? event_text(event) : event_text(Event{ev::Session{3}}));
  }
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
