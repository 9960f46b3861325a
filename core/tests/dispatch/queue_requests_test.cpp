/*
 * Drives the message queue through the request channel while a scripted turn runner stands in for
 * the agents. A test usually calls hold() first: its turn blocks on a condition variable, so
 * messages added later stay waiting and can be listed, moved, edited or cancelled without a race.
 * The turn and the test share two flags guarded by one mutex, and the destructor lets the turn go
 * before the engine stops. Tests that need finished rows or paused work write them to the store
 * directly.
 */
#include "agents_home.hpp"
#include "dispatch/hooks.hpp"
#include "rpc_calls.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;

namespace {

// The message queue and paused work through the request channel. Turns are scripted: they answer
// "re: " and the text, and a message "hold" keeps its turn until the test ends, so what is queued
// after it stays waiting.
class QueueRequests : public AgentsHomeTest {
 protected:
  QueueRequests() {
    // Runs on the engine's side and not on the test's thread, so the flags are touched only under
    // `mu`. It is set before the engine opens, so that no turn can start without it.
    inbox.answer = [this](const Tolvet&, const Inbox::Item& item, std::stop_token stop) {
      if (item.text == "hold") {
        std::unique_lock lock(mu);
        held = true;
        held_cv.notify_all();
        // Waits for the release or for a stop request, whichever comes first. Waiting with a stop
        // token is what needs condition_variable_any; a plain condition_variable has no such wait.
        release_cv.wait(lock, stop, [&] { return released; });
      }
      return TurnResult::answered("re: " + item.text);
    };
    open([this](EngineOptions& o) {
      dispatch::install_program_hooks(o.hooks);
      o.hooks.turn_runner = inbox.runner();
    });
  }
  ~QueueRequests() override {
    {
      // The flag is changed under the lock, so a turn that is just about to wait cannot miss it.
      // The engine is then shut down while the mutex, the conditions and the inbox still exist,
      // because a running turn uses them.
      std::lock_guard lock(mu);
      released = true;
    }
    release_cv.notify_all();
    shut_down();
  }

  // Queues "hold" and waits until its turn has begun: the runner is then busy with it.
  std::int64_t hold() {
    const std::int64_t id = call(engine(), R"({"op":"queue_add","items":[{"text":"hold"}]})")["ids"][0];
    std::unique_lock lock(mu);
    // The predicate covers a turn that began before this wait did. `held` is not set back, so a
    // second hold() in the same test would return without waiting for its own turn.
    EXPECT_TRUE(held_cv.wait_for(lock, kPatience, [&] { return held; }));
    return id;
  }
  std::vector<std::int64_t> ids(const Json& list) {
    std::vector<std::int64_t> out;
    for (const auto& item : list) out.push_back(item["id"]);
    return out;
  }
  Json item(const Json& list, std::int64_t id) {
    for (const auto& i : list)
      if (i["id"] == id) return i;
    // Null stands for an id that is not in the list.
    return nullptr;
  }
  // A row written straight into the table, so no runner takes it.
  std::int64_t row(const std::string& text, double at, const std::string& status) {
    const std::int64_t boss = mayor().id;  // before the store is held: its lock is not re-entrant
    auto db = engine().db();
    db->run("INSERT INTO queue(agent_id, text, position, status, created_at) VALUES(?,?,?,?,'2026-01-01T00:00:00+00:00')",
            boss, text, at, status);
    return db->last_insert_id();
  }

  Inbox inbox;
  std::mutex mu;
  std::condition_variable held_cv;
  std::condition_variable_any release_cv;
  bool held = false;
  bool released = false;
};

TEST_F(QueueRequests, AddAnswersOneIdPerItemInOrder) {
  // Without a busy runner the messages below could start at once, and their status and place in
  // the list would depend on timing.
  const std::int64_t running = hold();
  const AgentRow quill = hire("quill");
  const Json added = call(engine(), R"({"op":"queue_add","items":[{"text":"  plant beans "},{"text":"water","agent_id":)" +
                                        std::to_string(quill.id) + R"(},{"text":"weed","agent_id":null}]})");
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(added["ids"].size(), 3u);
  const Json list = call(engine(), R"({"op":"queue"})");
  // The running message comes first and the others follow in the order of the request, whichever
  // agent they are for.
  EXPECT_EQ(ids(list), (std::vector<std::int64_t>{running, added["ids"][0], added["ids"][1], added["ids"][2]}));
  const Json first = item(list, added["ids"][0]);
  EXPECT_EQ(first["text"], "plant beans");
  EXPECT_EQ(first["agent_id"], mayor().id);
  EXPECT_EQ(first["status"], "waiting");
  EXPECT_EQ(first["answer"], nullptr);
  EXPECT_EQ(item(list, added["ids"][1])["agent_id"], quill.id);
  // A null agent and a missing one mean the same: the message goes to the mayor.
  EXPECT_EQ(item(list, added["ids"][2])["agent_id"], mayor().id);
  EXPECT_EQ(item(list, running)["status"], "running");
  EXPECT_EQ(call(engine(), R"({"op":"queue_add","items":[]})"), (Json{{"ids", Json::array()}}));
}

TEST_F(QueueRequests, BlankItemsAreSkippedAndTheAnswerListsTheQueuedOnes) {
  const std::int64_t running = hold();
  // The ids cover only the messages that were queued, so they do not line up with the five items
  // of the request. Here `ids[0]` belongs to the second item, "one".
  const Json added = call(engine(), R"({"op":"queue_add","items":[{"text":"   "},{"text":"one"},{"text":"\n\t"},{"text":"two"},{"text":""}]})");
  ASSERT_EQ(added["ids"].size(), 2u);
  const Json list = call(engine(), R"({"op":"queue"})");
  EXPECT_EQ(ids(list), (std::vector<std::int64_t>{running, added["ids"][0], added["ids"][1]}));
  EXPECT_EQ(item(list, added["ids"][0])["text"], "one");
  EXPECT_EQ(item(list, added["ids"][1])["text"], "two");
  // Only blanks: nothing is queued and the answer is an empty list.
  EXPECT_EQ(call(engine(), R"({"op":"queue_add","items":[{"text":"  "},{"text":"\r\n"}]})"), (Json{{"ids", Json::array()}}));
  // The three rows are "hold", "one" and "two"; blank items leave none.
  EXPECT_EQ(*engine().db()->one<std::int64_t>("SELECT count(*) FROM queue"), 3);
  // An item without a text field is a malformed request and is refused, unlike a blank text, which
  // is skipped.
  EXPECT_EQ(refusal(engine(), R"({"op":"queue_add","items":[{"agent_id":1}]})"), "bad request: missing field `text`");
}

TEST_F(QueueRequests, BlankItemsOfAFreshQueueLeaveTheIdsOfTheOthersInOrder) {
  // A blank first item takes no id: the first queued message is row 1.
  const Json added = call(engine(), R"({"op":"queue_add","items":[{"text":"   "},{"text":"one"},{"text":"two"}]})");
  EXPECT_EQ(added, (Json{{"ids", {1, 2}}}));
}

TEST_F(QueueRequests, EditChangesAndMovesOnlyWaitingMessages) {
  const std::int64_t running = hold();
  const Json added = call(engine(), R"({"op":"queue_add","items":[{"text":"a"},{"text":"b"},{"text":"c"}]})");
  const std::int64_t a = added["ids"][0], b = added["ids"][1], c = added["ids"][2];
  const std::string id_of_a = std::to_string(a), id_of_b = std::to_string(b), id_of_c = std::to_string(c);

  // Only an id changes nothing and answers the list.
  const Json same = call(engine(), R"({"op":"queue_edit","id":)" + id_of_a + "}");
  EXPECT_EQ(same, call(engine(), R"({"op":"queue"})"));
  EXPECT_EQ(ids(same), (std::vector<std::int64_t>{running, a, b, c}));

  struct Step {
    std::string request;
    std::vector<std::int64_t> order;
  };
  // The steps build on each other, each starting from the order the one before left. From a, b, c:
  // c before a gives c, a, b; c to the end gives a, b, c; b before a gives b, a, c; b to the end
  // gives a, c, b. The last step also shows that a text is trimmed and can change along with the
  // place.
  const Step steps[] = {
      {R"({"op":"queue_edit","id":)" + id_of_c + R"(,"before":)" + id_of_a + "}", {running, c, a, b}},
      // `last` wins over `before`.
      {R"({"op":"queue_edit","id":)" + id_of_c + R"(,"before":)" + id_of_b + R"(,"last":true})", {running, a, b, c}},
      {R"({"op":"queue_edit","id":)" + id_of_b + R"(,"before":)" + id_of_a + R"(,"last":false})", {running, b, a, c}},
      {R"({"op":"queue_edit","id":)" + id_of_b + R"(,"last":true,"text":"  b, changed "})", {running, a, c, b}},
  };
  for (const auto& s : steps) EXPECT_EQ(ids(call(engine(), s.request)), s.order) << s.request;
  EXPECT_EQ(item(call(engine(), R"({"op":"queue"})"), b)["text"], "b, changed");

  struct Refused {
    std::string request, text;
  };
  // A running message and an unknown id get the same text. A running message cannot serve as the
  // place to move to either, so nothing can be put ahead of work that has begun.
  const Refused refused[] = {
      {R"({"op":"queue_edit","id":)" + std::to_string(running) + R"(,"text":"x"})",
       "only a message that hasn't started can be changed"},
      {R"({"op":"queue_edit","id":999999,"text":"x"})", "only a message that hasn't started can be changed"},
      {R"({"op":"queue_edit","id":)" + id_of_a + R"(,"text":"  "})", "a queued message can't be empty"},
      {R"({"op":"queue_edit","id":)" + id_of_a + R"(,"before":)" + std::to_string(running) + "}",
       "that message isn't waiting"},
  };
  for (const auto& r : refused) EXPECT_EQ(refusal(engine(), r.request), r.text) << r.request;
  // The order is still the one the last step left, so no refused edit moved a message.
  EXPECT_EQ(ids(call(engine(), R"({"op":"queue"})")), (std::vector<std::int64_t>{running, a, c, b}));
}

TEST_F(QueueRequests, CancelTakesAWaitingMessageOnce) {
  const std::int64_t running = hold();
  const Json added = call(engine(), R"({"op":"queue_add","items":[{"text":"a"},{"text":"b"}]})");
  const std::int64_t a = added["ids"][0];
  const Json after = call(engine(), R"({"op":"queue_cancel","id":)" + std::to_string(a) + "}");
  EXPECT_EQ(after, call(engine(), R"({"op":"queue"})"));
  // The cancelled message is listed first, among the finished ones.
  EXPECT_EQ(ids(after), (std::vector<std::int64_t>{a, running, added["ids"][1]}));
  EXPECT_EQ(after[0]["status"], "cancelled");
  // Already cancelled, running and unknown ids are refused alike, so a second cancel of the same
  // message is an error.
  for (const std::int64_t id : {a, running, std::int64_t{999999}})
    EXPECT_EQ(refusal(engine(), R"({"op":"queue_cancel","id":)" + std::to_string(id) + "}"),
              "only a message that hasn't started can be cancelled");
}

TEST_F(QueueRequests, TheListHoldsTheTenNewestFinishedAheadOfTheOpenOnes) {
  std::vector<std::int64_t> finished;
  // Row i gets position 100 - i, so later rows stand lower: the first is at 100 and the last at
  // 86. The three finished states take turns, which shows that they are counted together.
  for (int i = 0; i < 15; ++i)
    finished.push_back(row("f" + std::to_string(i), 100 - i, i % 3 == 0 ? "failed" : i % 3 == 1 ? "done" : "cancelled"));
  // Position 1 is lower than that of every finished row, yet this one is expected last. Finished
  // messages come first as a group, and positions order only within it.
  const std::int64_t open = row("open", 1, "waiting");
  std::vector<std::int64_t> want;
  // The ten newest of fifteen are rows 5 to 14, at positions 95 down to 86. Lowest position first
  // means starting at 14 and counting down.
  for (int i = 14; i >= 5; --i) want.push_back(finished[i]);  // by position, lowest first
  want.push_back(open);
  const Json list = call(engine(), R"({"op":"queue"})");
  EXPECT_EQ(ids(list), want);
  EXPECT_EQ(list.back(), (Json{{"agent_id", mayor().id},
                               {"answer", nullptr},
                               {"created_at", "2026-01-01T00:00:00+00:00"},
                               {"id", open},
                               {"status", "waiting"},
                               {"text", "open"}}));
}

TEST_F(QueueRequests, ResumePausedTakesTheWorkOfEveryRun) {
  EXPECT_EQ(call(engine(), R"({"op":"resume_paused"})"), (Json{{"resumed", 0}}));
  const AgentRow quill = hire("quill");
  const std::int64_t boss = mayor().id;
  {
    // `db` holds the store's lock, so the block ends before the next request needs the store; the
    // mayor's id was read above for the same reason.
    auto db = engine().db();
    // The two entries differ in their boot id: one from an earlier run, one from the engine that
    // is running now. Both are to be resumed.
    db->pause_work(boss, std::nullopt, "human", "from an earlier run", {}, false, "an-earlier-boot");
    db->pause_work(quill.id, std::nullopt, "human", "from this run", {}, false, engine().boot_id());
  }
  EXPECT_EQ(call(engine(), R"({"op":"resume_paused"})"), (Json{{"resumed", 2}}));
  EXPECT_TRUE(engine().db()->paused().empty());
  auto got = inbox.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> texts{got[0].text, got[1].text};
  // The work belongs to two agents and may reach the runner in either order, so the texts are
  // sorted before comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"from an earlier run", "from this run"}));
  // Resumed work is no longer paused, so asking again finds nothing and does not run it twice.
  EXPECT_EQ(call(engine(), R"({"op":"resume_paused"})"), (Json{{"resumed", 0}}));
}

}  // namespace
