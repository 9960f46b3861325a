#include "agents_home.hpp"
#include "tools/executor.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class PetitionToolTest : public AgentsHomeTest {
 protected:
  PetitionToolTest() { open(); }
};

}  // namespace

TEST_F(PetitionToolTest, FilesAQuestionOrAnObjectionAndReturnsAtOnce) {
  const AgentRow m = mayor();
  auto events = engine().subscribe();
  struct Case {
    Json input;
    std::string kind;
    std::string ask;
  };
  const std::vector<Case> cases = {
      {Json{{"kind", "objection"}, {"text", "I won't delete the archive"}}, "objection", "I won't delete the archive"},
      {Json{{"kind", "Objection"}, {"text", "Formal or playful?"}}, "question", "Formal or playful?"},
      {Json{{"kind", "question"}, {"text", "Which day?"}}, "question", "Which day?"},
      {Json{{"text", "No kind given"}}, "question", "No kind given"},
      {Json{{"kind", "objection"}, {"text", 5}}, "objection", ""},
      {Json::array(), "question", ""},
  };
  std::vector<std::int64_t> numbers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    tools::ToolOutcome out = tools::run_inner(engine(), m, "petition", c.input, {});
    const Petition p = engine().db()->petitions_open().back();
    numbers.push_back(p.id);
    EXPECT_EQ(out, tools::ok("Petition #" + std::to_string(p.id) +
                             " is with the human. Their answer will come as a new message. End your turn now."));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.ask, c.ask);
    EXPECT_EQ(p.agent_id, m.id);
    EXPECT_EQ(p.detail, Json::object());
    EXPECT_EQ(p.status, "open");
  }
  // Each call filed its own petition, with its own number, and the window was told each time.
  EXPECT_EQ(engine().db()->petitions_open().size(), cases.size());
  EXPECT_EQ(std::set<std::int64_t>(numbers.begin(), numbers.end()).size(), cases.size());
  auto told = only<ev::Petitions>(drain(events));
  ASSERT_EQ(told.size(), cases.size());
  EXPECT_EQ(told.back().open.size(), cases.size());
}

TEST_F(PetitionToolTest, AnAgentWithoutTheFamilyIsRefused) {
  const AgentRow quiet = hire("quiet", {"mail"});
  EXPECT_EQ(tools::run_inner(engine(), quiet, "petition", Json{{"text", "hi"}}, {}),
            tools::err("you do not have the petition tool"));
  EXPECT_TRUE(engine().db()->petitions_open().empty());
}
