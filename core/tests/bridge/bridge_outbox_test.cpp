// A connection's outgoing queue: what counts toward its bound in bytes, and what passing it does.
#include "bridge/outbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvet {
namespace {

using bridge::Frame;
using bridge::Outbox;

TEST(BridgeOutbox, TheTextBeingSentCountsUntilTheWriterAsksAgainAndNothingPassesTheBound) {
  // Steps: "+N" queues a text of N bytes and expects `true` or `false` from push; "pop" takes the
  // next text for the writer, which holds it until the next "pop".
  struct Step {
    const char* what;
    std::size_t bytes;
    bool accepted;
  };
  struct Case {
    const char* why;
    std::vector<Step> steps;
    bool overflowed;
  } cases[] = {
      {"up to the bound", {{"+", 40, true}, {"+", 60, true}}, false},
      {"one past the bound", {{"+", 40, true}, {"+", 61, false}}, true},
      {"one text larger than the bound into an empty queue", {{"+", 101, false}}, true},
      {"the text being sent still counts", {{"+", 60, true}, {"pop", 0, true}, {"+", 50, false}}, true},
      {"once the writer asks again it counts no more", {{"+", 60, true}, {"pop", 0, true}, {"pop", 0, true}, {"+", 100, true}}, false},
      {"queued and being sent together", {{"+", 30, true}, {"+", 30, true}, {"pop", 0, true}, {"+", 40, true}, {"+", 1, false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int overflows = 0;
    Outbox box(100, [] {}, [&] { ++overflows; });
    Frame out;
    for (const auto& step : c.steps) {
      if (std::string(step.what) == "pop") {
        box.pop(out);
        continue;
      }
      EXPECT_EQ(box.push(Frame(std::string(step.bytes, 'x'))), step.accepted) << step.bytes;
    }
    EXPECT_EQ(overflows, c.overflowed ? 1 : 0);
    EXPECT_EQ(box.closed(), c.overflowed);
    if (c.overflowed) {
      EXPECT_EQ(box.pop(out), Outbox::Next::closed);
      EXPECT_EQ(box.bytes(), 0u);
    }
  }
}

TEST(BridgeOutbox, AKeptBodyCountsWithItsHeadAndTail) {
  int overflows = 0;
  Outbox box(100, [] {}, [&] { ++overflows; });
  auto body = std::make_shared<const std::string>(80, 'b');
  EXPECT_TRUE(box.push(Frame("{\"id\":1,\"ok\":", body, "}")));
  EXPECT_EQ(box.bytes(), 13u + 80u + 1u);
  EXPECT_TRUE(box.push(Frame(std::string(6, 'x'))));
  EXPECT_FALSE(box.push(Frame(std::string(1, 'x'))));
  EXPECT_EQ(overflows, 1);
}

// A producer on the writer's own thread wakes it its own way: the queue's waker is not called, and
// neither is the given one when the writer does not wait.
TEST(BridgeOutbox, APushWithItsOwnWakerWakesAWaitingWriterOnlyThroughIt) {
  int queue_wakes = 0;
  int own_wakes = 0;
  const std::function<void()> own = [&] { ++own_wakes; };
  Outbox box(100, [&] { ++queue_wakes; }, [] {});
  Frame out;
  EXPECT_TRUE(box.push(Frame("a"), own));  // the writer has not asked yet: it does not wait
  EXPECT_EQ(own_wakes, 0);
  EXPECT_EQ(box.pop(out), Outbox::Next::text);
  EXPECT_EQ(box.pop(out), Outbox::Next::wait);
  EXPECT_TRUE(box.push(Frame("b"), own));
  EXPECT_EQ(own_wakes, 1);
  EXPECT_TRUE(box.push(Frame("c"), own));  // woken already
  EXPECT_EQ(own_wakes, 1);
  EXPECT_EQ(box.pop(out), Outbox::Next::text);
  EXPECT_EQ(out.joined(), "b");
  EXPECT_EQ(box.pop(out), Outbox::Next::text);
  EXPECT_EQ(box.pop(out), Outbox::Next::wait);
  EXPECT_TRUE(box.push(Frame("d")));
  EXPECT_EQ(queue_wakes, 1);
  EXPECT_EQ(own_wakes, 1);
  EXPECT_EQ(box.bytes(), 1u);
}

}  // namespace
}  // namespace tolvet
