// Agents' tasks start with the first message put on their queue, not when the engine opens or an
// agent is made: an agent nobody writes to has no thread, and every message still reaches a task.
#include "agents_home.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/envelope.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;

namespace {

class AgentTasksTest : public AgentsHomeTest {
 protected:
  AgentTasksTest() {
    open([this](EngineOptions& o) { o.hooks.turn_runner = inbox.runner(); });
  }
  ~AgentTasksTest() override { shut_down(); }

  std::int64_t placed(const std::string& slug) {
    const std::int64_t id = hire(slug).id;
    engine().db()->run("UPDATE agents SET placed=1 WHERE id=?", id);
    return id;
  }

  std::shared_ptr<ReplySlot> send(std::int64_t agent, std::string text) {
    Envelope e;
    e.reply = std::make_shared<ReplySlot>();
    e.text = std::move(text);
    e.origin = MessageOrigin::system();
    e.epoch = engine().epoch();
    auto slot = e.reply;
    engine().deliver(agent, std::move(e));
    return slot;
  }
  static ReplyResult outcome(const std::shared_ptr<ReplySlot>& slot) {
    if (slot->future().wait_for(kPatience) != std::future_status::ready) return {false, "no answer came"};
    try {
      return slot->future().get();
    } catch (const std::future_error&) {
      return {false, "the reply channel ended without an answer"};
    }
  }

  // The tasks started for one agent (ended ones included until they are joined), or for all.
  std::size_t tasks(std::optional<std::int64_t> agent = std::nullopt) {
    auto s = engine().state();
    std::lock_guard lock(s->agents_mu);
    return agent ? s->agent_threads.count(*agent) : s->agent_threads.size();
  }

  Inbox inbox;
};

}  // namespace

TEST_F(AgentTasksTest, ATaskStartsWithTheAgentsFirstMessageOnly) {
  const std::int64_t mayor = this->mayor().id;
  const std::int64_t bob = placed("bob");
  const std::int64_t ann = placed("ann");
  // Every agent is in the registry and can be written to, and none has a task yet.
  EXPECT_EQ(engine().handles().size(), 3u);
  EXPECT_NE(engine().agent_queue(bob), nullptr);
  EXPECT_EQ(tasks(), 0u);

  EXPECT_EQ(outcome(send(bob, "one")).text, "re: one");
  EXPECT_EQ(tasks(bob), 1u);
  EXPECT_EQ(tasks(), 1u);
  // Further messages go to the same task.
  EXPECT_EQ(outcome(send(bob, "two")).text, "re: two");
  EXPECT_EQ(outcome(send(bob, "three")).text, "re: three");
  EXPECT_EQ(tasks(bob), 1u);

  EXPECT_EQ(outcome(send(mayor, "hello")).text, "re: hello");
  EXPECT_EQ(tasks(mayor), 1u);
  EXPECT_EQ(tasks(ann), 0u);
  EXPECT_EQ(tasks(), 2u);

  // The human's message through the interface starts a task as well.
  engine().say_with(ann, "are you there?", {});
  const auto items = inbox.wait_for(5);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.back().agent, ann);
  EXPECT_EQ(tasks(ann), 1u);
}

TEST_F(AgentTasksTest, MessagesSentAtOnceToAnIdleAgentStartOneTask) {
  const std::int64_t bob = placed("bob");
  constexpr int kSenders = 8, kEach = 6;
  std::vector<std::vector<std::shared_ptr<ReplySlot>>> slots(kSenders);
  {
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        ready.wait();
        for (int i = 0; i < kEach; ++i) slots[s].push_back(send(bob, std::to_string(s) + "." + std::to_string(i)));
      });
    go.set_value();
  }
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kEach; ++i) {
      const std::string text = std::to_string(s) + "." + std::to_string(i);
      EXPECT_EQ(outcome(slots[s][i]).text, "re: " + text);
    }
  EXPECT_EQ(tasks(bob), 1u);
  // One task ran them one after another, each sender's in the order sent.
  const auto items = inbox.wait_for(kSenders * kEach);
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kSenders * kEach));
  std::vector<int> next(kSenders, 0);
  for (const auto& item : items) {
    const int s = std::stoi(item.text.substr(0, item.text.find('.')));
    EXPECT_EQ(item.text, std::to_string(s) + "." + std::to_string(next[s]++));
  }
}

TEST_F(AgentTasksTest, AReplacedEntryStartsItsOwnTask) {
  const std::int64_t bob = placed("bob");
  EXPECT_EQ(outcome(send(bob, "before")).text, "re: before");
  // A new registry entry (as a new settlement's Mayor or a merge gets) closes the old queue; its
  // task ends, and the new entry's first message starts another.
  engine().spawn_agent(bob);
  EXPECT_EQ(tasks(bob), 1u);
  EXPECT_EQ(outcome(send(bob, "after")).text, "re: after");
  EXPECT_EQ(tasks(bob), 2u);
  // An entry replaced before any message leaves no task behind.
  engine().spawn_agent(bob);
  engine().spawn_agent(bob);
  EXPECT_EQ(tasks(bob), 2u);
  EXPECT_EQ(outcome(send(bob, "again")).text, "re: again");
  EXPECT_EQ(tasks(bob), 3u);
  // Ending the agent joins every task it had.
  engine().despawn_agent(bob);
  EXPECT_EQ(tasks(bob), 0u);
  EXPECT_EQ(outcome(send(bob, "gone")).text, "that cottage is empty");
}

TEST_F(AgentTasksTest, AgentsWithoutATaskEndCleanly) {
  // Each way an agent ends, for an agent that never had a message: nothing waits for a task, and
  // nothing reaches it afterwards.
  enum class End { remove, remove_keeping, despawn_all, shutdown };
  for (End end : {End::remove, End::remove_keeping, End::despawn_all, End::shutdown}) {
    SCOPED_TRACE(static_cast<int>(end));
    const std::int64_t bob = placed("bob" + std::to_string(static_cast<int>(end)));
    const std::int64_t ann = placed("ann" + std::to_string(static_cast<int>(end)));
    EXPECT_EQ(outcome(send(ann, "busy")).text, "re: busy");
    EXPECT_EQ(tasks(bob), 0u);
    switch (end) {
      case End::remove: engine().remove_agent(bob); break;
      case End::remove_keeping: engine().remove_agent_keeping(bob, false, false, false); break;
      case End::despawn_all: engine().despawn_all(); break;
      case End::shutdown: engine().shutdown(); break;
    }
    EXPECT_EQ(outcome(send(bob, "late")).text, "that cottage is empty");
    if (end == End::remove || end == End::remove_keeping) {
      // The other agent keeps its task and goes on working.
      EXPECT_EQ(tasks(ann), 1u);
      EXPECT_EQ(outcome(send(ann, "still here")).text, "re: still here");
    } else {
      EXPECT_EQ(tasks(), 0u);
      EXPECT_EQ(outcome(send(ann, "late")).text, "that cottage is empty");
      // Back to work: every agent gets a new entry and its task starts with its next message.
      if (end == End::despawn_all) {
        engine().spawn_all();
        EXPECT_EQ(tasks(), 0u);
        EXPECT_EQ(outcome(send(ann, "back")).text, "re: back");
        EXPECT_EQ(tasks(), 1u);
      }
    }
  }
}
