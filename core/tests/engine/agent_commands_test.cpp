#include "engine/commands.hpp"

#include "base/error.hpp"
#include "give_up.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

// An approval stops the agent's own running command and no other agent's; stopped itself while it
// waits (STOP ALL), it leaves nothing behind that would keep the agent's next command waiting.
TEST(AgentCommands, AnApprovalStopsOnlyTheAgentsOwnCommandAndGivesWayWhenItIsStopped) {
  AgentCommands commands;
  std::optional<AgentCommands::Slot> own(commands.agent(1, {}));
  AgentCommands::Slot other = commands.agent(2, {});

  std::promise<void> own_stopped;
  std::stop_callback on_stop(own->token(), [&] { own_stopped.set_value(); });
  std::stop_source stop_all;
  std::promise<std::string> approval_end;
  std::thread approval([&] {
    try {
      AgentCommands::Slot slot = commands.approved(1, stop_all.get_token());
      approval_end.set_value("ran");
    } catch (const Error& e) {
      approval_end.set_value(e.message());
    }
  });
  ASSERT_EQ(own_stopped.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(own->stopped_for_approved());
  EXPECT_FALSE(other.token().stop_requested());
  EXPECT_FALSE(other.stopped_for_approved());

  // The agent's command has not let go yet, so the approval still waits when STOP ALL comes.
  stop_all.request_stop();
  EXPECT_EQ(approval_end.get_future().get(), "the command was stopped");
  approval.join();

  own.reset();
  const GiveUpAfter gave_up(kPatience);
  AgentCommands::Slot next = commands.agent(1, gave_up.token());
  EXPECT_FALSE(next.stopped_for_approved());
}
