/*
 * Drives the engine's message queue from adding to outcome, with scripted turns in place of real
 * ones. Tests that need turns call queue_add, which starts the runner, then wait on engine events
 * until an item has ended; tests of order and editing write rows straight into the table so that
 * nothing moves under them. Results are mostly read back from the queue table. The runner's turns
 * and the test share the held and released flags under one mutex, which lets a test act while a
 * turn is known to be under way.
 */
#include "agents_home.hpp"
#include "give_up.hpp"
#include "base/error.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;

namespace {

// The queue on an engine whose turns are scripted: a turn answers "re: " and its text, fails for
// "fail", and holds "hold" until released or stopped.
class Queue : public AgentsHomeTest {
 protected:
  Queue() {
    inbox.answer = [this](const Tolvet&, const Inbox::Item& item, std::stop_token stop) {
      if (item.text == "fail") return TurnResult::failed(Error("the oven broke"));
      if (item.text == "hold") {
        std::unique_lock lock(mu);
        held = true;
        held_cv.notify_all();
        // Wakes on release or on a stop request. The overload that takes a stop token exists only
        // on condition_variable_any, which is why release_cv is of that type while held_cv is not.
        release_cv.wait(lock, stop, [&] { return released; });
        // Asked after the wait, so a turn both released and stopped counts as stopped. The queue
        // tests expect the queue's own wording in the answer column, not this text.
        if (stop.stop_requested()) return TurnResult::failed(Error("the turn was stopped"));
      }
      return TurnResult::answered("re: " + item.text);
    };
    options.hooks.turn_runner = inbox.runner();
  }
  // A turn still holding is let go first, then the engine is shut down here, while the mutex, the
  // condition variables and the inbox that turns use still exist; they are destroyed before the
  // base class destructor runs.
  ~Queue() override {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    release_cv.notify_all();
    shut_down();
  }

  void SetUp() override { boss = mayor().id; }

  // Waits (at most the tests' patience) on the engine's events until `done` holds.
  void await(const std::function<bool()>& done) {
    // Subscribed before the first check of done, so a change that lands between that check and
    // recv still has an event to wake the loop.
    auto events = engine().subscribe();
    const GiveUpAfter give_up(kPatience);
    while (!done())
      if (!events.recv(give_up.token())) {
        ADD_FAILURE() << "gave up waiting";
        return;
      }
  }
  // The held flag is never set back, so this tells only of the first "hold" turn in a test.
  void wait_held() {
    std::unique_lock lock(mu);
    held_cv.wait_for(lock, kPatience, [&] { return held; });
  }
  // Dereferences the lookup, so the id must have a row.
  std::string status(std::int64_t id) { return *engine().db()->one<std::string>("SELECT status FROM queue WHERE id=?", id); }
  std::optional<std::string> answer(std::int64_t id) {
    return engine().db()->one<std::string>("SELECT answer FROM queue WHERE id=?", id);
  }
  double position(std::int64_t id) { return *engine().db()->one<double>("SELECT position FROM queue WHERE id=?", id); }
  // Everything but the two open states counts as ended: done, failed and cancelled alike.
  bool ended(std::int64_t id) {
    const std::string s = status(id);
    return s != "waiting" && s != "running";
  }
  // An item written straight into the table, so no runner starts.
  std::int64_t row(const std::string& text, double at, const std::string& state = "waiting") {
    // One handle serves both calls, so last_insert_id answers for this insert.
    auto db = engine().db();
    db->run("INSERT INTO queue(agent_id, text, position, status, created_at) VALUES(?,?,?,?,'2026-01-01T00:00:00+00:00')",
            boss, text, at, state);
    return db->last_insert_id();
  }
  std::vector<std::int64_t> order() {
    std::vector<std::int64_t> ids;
    for (const QueueItem& i : engine().queue()) ids.push_back(i.id);
    return ids;
  }
  // Gives the text of the Error that f throws. If f throws nothing, the test is marked failed and
  // the text is empty; other exception types pass through.
  std::string refused(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.text();
    }
    ADD_FAILURE() << "not refused";
    return {};
  }

  Inbox inbox;
  // Guards held and released, which the turn's thread and the test's thread both touch.
  std::mutex mu;
  std::condition_variable held_cv;
  std::condition_variable_any release_cv;
  bool held = false;
  bool released = false;
  std::int64_t boss = 0;
};

TEST_F(Queue, MessagesGoOutOneAfterAnotherWithTheirOutcomes) {
  const AgentRow helper = hire("quill");
  // A finished row still counts for placing: with 4 the highest position, the new items get 5 to
  // 8.
  row("older", 4, "done");
  // Five entries give four ids, since the blank one is dropped without taking a position.
  const auto ids = engine().queue_add({{std::nullopt, "   "}, {std::nullopt, "  plant beans "}, {helper.id, "fail"},
                                       {999999, "anyone?"}, {std::nullopt, "water"}});
  ASSERT_EQ(ids.size(), 4u);
  // Items run one at a time in order, so once the last has ended the others have too.
  await([&] { return ended(ids.back()); });
  EXPECT_EQ(position(ids[0]), 5.0);
  EXPECT_EQ(position(ids[3]), 8.0);
  EXPECT_EQ(*engine().db()->one<std::string>("SELECT text FROM queue WHERE id=?", ids[0]), "plant beans");
  EXPECT_EQ(*engine().db()->one<std::int64_t>("SELECT agent_id FROM queue WHERE id=?", ids[0]), boss);
  struct Want {
    std::string status, answer;
  };
  const Want want[] = {{"done", "re: plant beans"},
                       {"failed", "the oven broke"},
                       {"failed", "that cottage is empty"},
                       {"done", "re: water"}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(status(ids[i]), want[i].status) << i;
    EXPECT_EQ(answer(ids[i]), std::optional<std::string>(want[i].answer)) << i;
  }
  // Three turns for four items: the one for the unknown agent 999999 failed without reaching the
  // turn runner.
  const auto got = inbox.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "plant beans");
  EXPECT_EQ(got[1].text, "fail");
  EXPECT_EQ(got[1].agent, helper.id);
  EXPECT_EQ(got[2].text, "water");
  // An empty list still answers, with no ids.
  EXPECT_TRUE(engine().queue_add({}).empty());
}

TEST_F(Queue, TheListingShowsTheTenNewestFinishedThenTheOpenOnes) {
  std::vector<std::int64_t> finished;
  // Positions fall as ids rise, from 100 for f0 to 89 for f11. The listing drops f0 and f1, the
  // first added, though their positions are the highest.
  for (int i = 0; i < 12; ++i) finished.push_back(row("f" + std::to_string(i), 100 - i, i % 2 ? "done" : "cancelled"));
  const std::int64_t open_late = row("late", 50);
  const std::int64_t running = row("running", 10, "running");
  const std::int64_t open_early = row("early", 20);
  std::vector<std::int64_t> want;
  for (int i = 11; i >= 2; --i) want.push_back(finished[i]);  // lowest position first
  // Open items follow the finished ones even though their positions (10, 20, 50) are lower, and
  // the running one is sorted among them by position.
  want.insert(want.end(), {running, open_early, open_late});
  EXPECT_EQ(order(), want);
  const Json first = engine().queue().front();
  EXPECT_EQ(first, (Json{{"id", finished[11]}, {"agent_id", boss}, {"text", "f11"}, {"status", "done"},
                         {"answer", nullptr}, {"created_at", "2026-01-01T00:00:00+00:00"}}));
}

TEST_F(Queue, EditingMovesAndCancelsOnlyWaitingItems) {
  const std::int64_t a = row("a", 1), b = row("b", 2), c = row("c", 3);
  const std::int64_t busy = row("busy", 4, "running");
  const std::int64_t done = row("done", 5, "done");
  using Kind = QueueMove::Kind;
  engine().queue_edit(c, std::string("  see  "), {Kind::before, a});
  // Nothing lies below a at 1, so c lands at 0.5. Next, b goes midway between c and a: (0.5 + 1) /
  // 2 = 0.75.
  EXPECT_EQ(position(c), 0.5);
  EXPECT_EQ(*engine().db()->one<std::string>("SELECT text FROM queue WHERE id=?", c), "see");
  engine().queue_edit(b, std::nullopt, {Kind::before, a});
  EXPECT_EQ(position(b), 0.75);
  // Before itself: between its place and the next lower one.
  engine().queue_edit(b, std::nullopt, {Kind::before, b});
  // The next lower place is c at 0.5, so (0.5 + 0.75) / 2 = 0.625.
  EXPECT_EQ(position(b), 0.625);
  // For Kind::last the given id plays no part: c goes one past the highest position of any status,
  // here the done row at 5.
  engine().queue_edit(c, std::nullopt, {Kind::last, a});
  EXPECT_EQ(position(c), 6.0);
  engine().queue_edit(a, std::nullopt, {});
  EXPECT_EQ(position(a), 1.0);

  const std::string unchanged = "only a message that hasn't started can be changed";
  // Running, finished and unknown ids are refused with the same words.
  for (const std::int64_t id : {busy, done, std::int64_t{999999}})
    EXPECT_EQ(refused([&] { engine().queue_edit(id, std::string("x"), {}); }), unchanged);
  EXPECT_EQ(refused([&] { engine().queue_edit(a, std::string(" \n "), {}); }), "a queued message can't be empty");
  // The text change stays when the move is refused.
  EXPECT_EQ(refused([&] { engine().queue_edit(a, std::string("new a"), {Kind::before, done}); }),
            "that message isn't waiting");
  EXPECT_EQ(*engine().db()->one<std::string>("SELECT text FROM queue WHERE id=?", a), "new a");

  engine().queue_cancel(a);
  EXPECT_EQ(status(a), "cancelled");
  // The list includes a itself, so cancelling twice is refused too.
  for (const std::int64_t id : {a, busy, done, std::int64_t{999999}})
    EXPECT_EQ(refused([&] { engine().queue_cancel(id); }), "only a message that hasn't started can be cancelled");
}

TEST_F(Queue, AGapTooNarrowToSplitIsRenumbered) {
  const std::int64_t a = row("a", 1.0);
  // The very next double after 1.0: no value lies between a and b, so a midpoint would round onto
  // one of them. Placing c there means b has to move up, while a keeps 1.0.
  const std::int64_t b = row("b", std::nextafter(1.0, 2.0));
  const std::int64_t c = row("c", 3.0);
  engine().queue_edit(c, std::nullopt, {QueueMove::Kind::before, b});
  EXPECT_LT(position(a), position(c));
  EXPECT_LT(position(c), position(b));
  EXPECT_EQ(position(a), 1.0);
}

TEST_F(Queue, ALongWaitMovesTheQueueOn) {
  shut_down();  // the wait is read when the engine opens
  // The wait covers every item, the quick one too: long enough that "next" always makes it on a
  // loaded machine, short enough that "hold" runs out soon.
  options.queue_wait = 2s;
  const AgentRow helper = hire("quill");
  const auto slow = engine().queue_add({{std::nullopt, "hold"}, {helper.id, "next"}});
  await([&] { return ended(slow[1]); });
  EXPECT_EQ(status(slow[0]), "failed");
  // The hold is never released, so only the stop token can end it, and the queue records its own
  // reason.
  EXPECT_EQ(answer(slow[0]), std::optional<std::string>("it took too long; the queue moved on"));
  EXPECT_EQ(answer(slow[1]), std::optional<std::string>("re: next"));
}

TEST_F(Queue, StopAllFailsTheWaitingItemAndTheRunnerGoesOn) {
  const auto ids = engine().queue_add({{std::nullopt, "hold"}, {std::nullopt, "after"}});
  // Without this the stop could come before the turn had begun, and there would be nothing under
  // way to stop.
  wait_held();
  engine().stop_all();
  await([&] { return ended(ids[1]); });
  EXPECT_EQ(status(ids[0]), "failed");
  EXPECT_EQ(answer(ids[0]), std::optional<std::string>("stopped by the human"));
  EXPECT_EQ(status(ids[1]), "done");
  EXPECT_EQ(answer(ids[1]), std::optional<std::string>("re: after"));
}

TEST_F(Queue, ItemsLeftRunningAreClosedAtTheNextStart) {
  // Stands for an item whose engine went away in the middle of its turn.
  const std::int64_t stuck = row("stuck", 1, "running");
  const std::int64_t waiting = row("waiting", 2);
  shut_down();
  // Called for its effect alone: it opens the engine again, which closes the stuck row.
  engine();
  EXPECT_EQ(status(stuck), "failed");
  EXPECT_EQ(answer(stuck), std::optional<std::string>("Wendle closed before the answer came"));
  EXPECT_TRUE(engine().db()->one<std::string>("SELECT done_at FROM queue WHERE id=?", stuck));
  // Waiting items are not resumed until something is queued.
  EXPECT_EQ(status(waiting), "waiting");
}

}  // namespace
