/*
 * Checks a channel that hands each sent value to its subscribers, and the functions that turn
 * engine events into text, JSON and a byte count. The channel tests move from values read in
 * order, through loss when a count or byte bound is passed, to blocking reads and watch callbacks.
 * Reads yield either a value or a Lagged report, so the tests inspect a variant. Those with
 * threads use joins, flags and a condition variable, not sleeps, to fix the order they depend on.
 */
#include "engine/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tolvet;

TEST(Broadcast, EverySubscriberSeesLaterValuesInOrder) {
  Broadcast<int> ch(4);
  ch.send(0);  // before anyone listens: nobody ever sees it
  auto a = ch.subscribe();
  ch.send(1);
  // Subscribing after 1 was sent makes 2 the first value here, while the earlier receiver gets 1
  // and then 2. Reading through one receiver takes nothing from the other.
  auto b = ch.subscribe();
  ch.send(2);
  auto take = [](auto& r) {
    auto item = r.try_recv();
    EXPECT_TRUE(item.has_value());
    // Throws if the item is a Lagged report, so a lost value fails the test instead of passing as
    // a number.
    return std::get<int>(*item);
  };
  EXPECT_EQ(take(a), 1);
  EXPECT_EQ(take(a), 2);
  EXPECT_FALSE(a.try_recv().has_value());
  EXPECT_EQ(take(b), 2);
  EXPECT_FALSE(b.try_recv().has_value());
}

TEST(Broadcast, SlowReceiverLearnsHowManyItLost) {
  Broadcast<int> ch(4096);
  auto slow = ch.subscribe();
  // Sends 4106 values into room for 4096, which pushes out 0 to 9.
  for (int i = 0; i < 4096 + 10; ++i) ch.send(i);
  auto first = slow.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<Broadcast<int>::Lagged>(*first));
  // The report takes a read of its own but uses up no held value: the next read gives 10.
  EXPECT_EQ(std::get<Broadcast<int>::Lagged>(*first).missed, 10u);
  // Then the oldest value still held, and the rest in order.
  for (int i = 10; i < 4096 + 10; ++i) {
    auto item = slow.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<int>(*item));
    ASSERT_EQ(std::get<int>(*item), i);
  }
  EXPECT_FALSE(slow.try_recv().has_value());
}

TEST(Broadcast, HoldsValuesWithinItsBytesAndTheNewestWhatever) {
  // Values measured by their length; the channel holds 10 bytes of them.
  Broadcast<std::string> ch(100, 10, [](const std::string& s) { return s.size(); });
  // Subscribed before the first send, so each dropped value counts as missed by this receiver.
  auto slow = ch.subscribe();
  struct Case {
    std::string sent;
    std::size_t count;  // values held after it
    std::size_t bytes;  // and their bytes
  } cases[] = {
      {"aaaa", 1, 4},
      {"bbbb", 2, 8},
      {"cc", 3, 10},
      {"d", 3, 7},                       // "aaaa" goes to make room
      {std::string(30, 'e'), 1, 30},     // larger than the bound: held alone
      {"f", 1, 1},                       // and gone with the next value
  };
  // The byte bound is inclusive: 4 + 4 + 2 = 10 drops nothing. Adding "d" would make 11, so the
  // oldest value goes and 7 bytes remain. The count bound of 100 is never reached here.
  for (const Case& c : cases) {
    ch.send(c.sent);
    EXPECT_EQ(ch.held_count(), c.count) << c.sent;
    EXPECT_EQ(ch.held_bytes(), c.bytes) << c.sent;
  }
  // A receiver that fell behind learns how many it lost, then reads what is held.
  auto first = slow.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<Broadcast<std::string>::Lagged>(*first));
  // Six values were sent and only "f" is still held, which leaves five lost.
  EXPECT_EQ(std::get<Broadcast<std::string>::Lagged>(*first).missed, 5u);
  EXPECT_EQ(std::get<std::string>(*slow.try_recv()), "f");
  EXPECT_FALSE(slow.try_recv().has_value());
}

TEST(Events, BytesCountWhatAnEventCarries) {
  const std::string long_text(1 << 20, 'x');
  ChatItem item{"1:0", "10:00", "human", std::nullopt, long_text, false};
  Petition petition;
  petition.ask = long_text;
  // The petition carries the long text twice, in its ask and in its detail, so its true size is
  // already over two texts. That is why the upper bound below is three.
  petition.detail = Json{{"command", long_text}};
  TermLine line{1, "10:00:00", 2, "mayor", "agent", "cat big", long_text, 0, std::nullopt};
  const Event carrying[] = {ev::Chat{1, 2, {item}}, ev::Stream{1, 2, long_text}, ev::Petitions{{petition}},
                            ev::Terminal{line}, ev::Notice{long_text}};
  for (const Event& e : carrying) {
    EXPECT_GE(event_bytes(e), long_text.size()) << event_type(e);
    EXPECT_LT(event_bytes(e), 3 * long_text.size()) << event_type(e);
  }
  // An event with no payload must stay small, so a fixed overestimate cannot satisfy the checks
  // above.
  EXPECT_LT(event_bytes(ev::Agents{}), 1024u);
}

TEST(Broadcast, RecvWaitsAndStops) {
  Broadcast<int> ch(8);
  auto r = ch.subscribe();
  // The send may come before or during the recv below. Either way 7 arrives, because the
  // subscription was made before the thread started.
  std::thread sender([&] { ch.send(7); });
  auto item = r.recv();
  sender.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<int>(*item), 7);

  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // The 7 has been read and nothing more is sent, so only the stop request can end this wait, and
  // it does so with an empty result.
  EXPECT_FALSE(r.recv(stop.get_token()).has_value());
  stopper.join();
}

TEST(Broadcast, AWatchIsCalledAfterEachSendWhileItLives) {
  Broadcast<int> ch(8);
  auto r = ch.subscribe();
  int a_calls = 0, b_calls = 0;
  auto a = ch.watch([&] { ++a_calls; });
  ch.send(1);
  {
    auto b = ch.watch([&] { ++b_calls; });
    ch.send(2);
    // Moving hands the registration over without ending or doubling it. The callback still runs
    // for 3, then stops when the new owner leaves the scope, so it counts 2 and 3 but not 4.
    auto moved = std::move(b);
    ch.send(3);
  }
  ch.send(4);
  a.end();
  ch.send(5);
  EXPECT_EQ(a_calls, 4);
  EXPECT_EQ(b_calls, 2);
  // The receiver's values are the same whoever watches.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(std::get<int>(*r.try_recv()), i);
}

TEST(Broadcast, EndingAWatchWaitsForItsCallUnderWay) {
  Broadcast<int> ch(8);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, let_go = false;
  // Atomic because the sender's thread writes it and the ender's thread reads it without taking
  // the mutex.
  std::atomic<bool> finished{false};
  auto w = ch.watch([&] {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    // Waiting releases the mutex, so the other threads can set their flags while this callback is
    // still under way.
    cv.wait(lock, [&] { return let_go; });
    finished = true;
  });
  std::thread sender([&] { ch.send(1); });
  {
    std::unique_lock lock(mu);
    // Ensures the callback has started before anyone tries to end the watch; otherwise there might
    // be no call to wait for.
    cv.wait(lock, [&] { return inside; });
  }
  bool finished_when_ended = false, ending = false;
  std::thread ender([&] {
    {
      std::lock_guard lock(mu);
      ending = true;
    }
    cv.notify_all();
    // Called with the mutex released: the callback needs it to return, so holding it while waiting
    // for that callback would deadlock.
    w.end();
    finished_when_ended = finished;
  });
  {
    // The call is let go only once the end is under way, so an end that does not wait sees it unfinished.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ending; });
    let_go = true;
  }
  cv.notify_all();
  // The join must come before the plain bool is read below, as it makes the ender's write visible
  // here.
  ender.join();
  sender.join();
  EXPECT_TRUE(finished_when_ended);
}

TEST(Events, TextFormHasTypeFirstAndDeclarationOrder) {
  struct Case {
    Event event;
    const char* text;
  } cases[] = {
      {ev::AgentStateChanged{3, AgentState::waiting_on_you, "asking you", std::nullopt},
       R"j({"type":"agent_state","agent_id":3,"state":"waiting_on_you","label":"Waiting on you","activity":"asking you","task_id":null})j"},
      {ev::AgentStateChanged{3, AgentState::halted, "", 9},
       R"j({"type":"agent_state","agent_id":3,"state":"halted","label":"Halted (budget)","activity":"","task_id":9})j"},
      {ev::Stream{1, 2, "Hel"}, R"j({"type":"stream","agent_id":1,"session_id":2,"text":"Hel"})j"},
      {ev::StreamEnd{1, 2}, R"j({"type":"stream_end","agent_id":1,"session_id":2})j"},
      {ev::Ribbon{1, 2, "ask"}, R"j({"type":"ribbon","from":1,"to":2,"kind":"ask"})j"},
      {ev::Run{0, true, false}, R"j({"type":"run","busy":0,"stopped":true,"halted":false})j"},
      {ev::Budget{1.5, 5, true}, R"j({"type":"budget","today":1.5,"budget":5.0,"halted":true})j"},
      {ev::Agents{}, R"j({"type":"agents"})j"},
      {ev::Reloaded{}, R"j({"type":"reloaded"})j"},
      {ev::Notice{"hello"}, R"j({"type":"notice","text":"hello"})j"},
      {ev::Library{4}, R"j({"type":"library","tolvet_id":4})j"},
      {ev::Chat{1, 2, {}}, R"j({"type":"chat","agent_id":1,"session_id":2,"items":[]})j"},
      {ev::Terminal{TermLine{1, "10:00:00", 2, "mayor", "agent", "ls", std::nullopt, std::nullopt, std::nullopt}},
       R"j({"type":"terminal","line":{"id":1,"at":"10:00:00","agent_id":2,"slug":"mayor","by":"agent","command":"ls","output":null,"code":null,"note":null}})j"},
  };
  for (const auto& c : cases) {
    // Comparing whole strings pins the member order, the nulls for absent values and number forms
    // such as 5.0 for a budget of 5.
    EXPECT_EQ(event_text(c.event), c.text);
    // The bridge's value holds the same members and values.
    EXPECT_EQ(event_json(c.event), Json::parse(c.text));
    EXPECT_EQ(event_type(c.event), Json::parse(c.text)["type"].get<std::string>());
  }
}

TEST(Events, TerminalLinesWithBytesThatAreNotUtf8) {
  TermLine l;
  l.command = "cat photo.jpg";
  // The length counts four raw bytes plus the five of " JFIF". The space also ends the last hex
  // escape.
  l.output = std::string("\xFF\xD8\xFF\xE0 JFIF", 9);
  Json j;
  ASSERT_NO_THROW(j = Json(l));
  // Each of the four invalid bytes becomes its own U+FFFD, three bytes in UTF-8, and the readable
  // tail is kept.
  EXPECT_EQ(j["output"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD JFIF");
  EXPECT_EQ(j["command"], "cat photo.jpg");
}
