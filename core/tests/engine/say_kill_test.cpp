// A message the human sent reaches the chat exactly once when the program is killed while its
// agent takes it up: the write into the chat and the freeing of its waiting copy are one commit.
#include "agents_home.hpp"
#include "engine/engine.hpp"
#include "engine/envelope.hpp"
#include "killed_child.hpp"
#include "model_replies.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

void die_now(sqlite3_context*, int, sqlite3_value**) { ::kill(::getpid(), SIGKILL); }

// Where the program is killed while the agent takes the message up.
enum class Kill { writing_message, model_call, freeing_copy };

struct Case {
  const char* name;
  Kill kill;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

providers::ChatResponse answer(const Settings&, const providers::ChatRequest&) { return says("noted"); }

class SayKill : public AgentsHomeTest, public ::testing::WithParamInterface<Case> {
 protected:
  SayKill() { options.hooks.chat = answer; }

  std::int64_t mayor_id() {
    if (mayor_ == 0) {
      mayor_ = mayor().id;
      engine().db()->run("UPDATE agents SET placed=1 WHERE id=?", mayor_);
    }
    return mayor_;
  }
  // The human's messages in the mayor's chat, in order.
  std::vector<std::string> human_messages() {
    std::vector<std::string> out;
    for (const auto& m : stored(mayor_id()))
      if (m.kind == "human") out.push_back(m.text);
    return out;
  }
  // Stops the engine at the step, on its own connection.
  static void arm(Tolvet& t, Kill kill) {
    auto db = t.db();
    ASSERT_EQ(sqlite3_create_function(db->raw(), "die", 0, SQLITE_UTF8, nullptr, die_now, nullptr, nullptr), SQLITE_OK);
    if (kill == Kill::writing_message)
      db->exec("CREATE TEMP TRIGGER die_writing AFTER INSERT ON main.messages WHEN NEW.kind='human' "
               "BEGIN SELECT die(); END");
    if (kill == Kill::freeing_copy)
      db->exec("CREATE TEMP TRIGGER die_freeing BEFORE DELETE ON main.inbox BEGIN SELECT die(); END");
  }

  std::int64_t mayor_ = 0;
};

}  // namespace

TEST_P(SayKill, TheMessageIsInTheChatOnceAfterTheRestart) {
  const Kill kill = GetParam().kill;
  engine().say_with(mayor_id(), "before-kill", {});
  wait_drained(mayor_id());
  ASSERT_EQ(human_messages(), (std::vector<std::string>{"before-kill"}));
  shut_down();

  int status = 0;
  const bool killed = killed_in_child(
      [&] {
        if (kill == Kill::model_call)
          options.hooks.chat = [](const Settings&, const providers::ChatRequest&) -> providers::ChatResponse {
            ::kill(::getpid(), SIGKILL);
            throw Error("not killed");
          };
        Tolvet& t = engine();
        arm(t, kill);
        t.say_with(mayor_id(), "during-kill", {});
        // Killed by the agent's turn; a child that outlives its patience returns and is not killed.
        std::promise<void>().get_future().wait_for(kPatience);
      },
      status);
  ASSERT_NE(status, -1) << "the child did not run";
  ASSERT_TRUE(killed) << "the child ended with status " << status;

  // The next start takes the message up again if it is not in the chat yet, and never twice.
  wait_drained(mayor_id());
  EXPECT_EQ(human_messages(), (std::vector<std::string>{"before-kill", "during-kill"}));
  EXPECT_EQ(*engine().db()->one<std::int64_t>("SELECT count(*) FROM inbox"), 0);

  // A later start delivers nothing again.
  shut_down();
  wait_drained(mayor_id());
  EXPECT_EQ(human_messages(), (std::vector<std::string>{"before-kill", "during-kill"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, SayKill,
                         ::testing::Values(Case{"writing_message", Kill::writing_message},
                                           Case{"model_call", Kill::model_call},
                                           Case{"freeing_copy", Kill::freeing_copy}),
                         [](const auto& info) { return std::string(info.param.name); });
