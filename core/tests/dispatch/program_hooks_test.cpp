#include "agents_home.hpp"
#include "dispatch/hooks.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// The program's own hooks, as the desktop window opens the engine with them.
class ProgramHooks : public AgentsHomeTest {
 protected:
  ProgramHooks() {
    open([](EngineOptions& o) { dispatch::install_program_hooks(o.hooks); });
  }
};

TEST_F(ProgramHooks, AnsweringAlwaysStoresTheSuggestedRulesInTheAgentsProject) {
  const AgentRow m = mayor();
  const Json suggestion = {{"kind", "programs"}, {"value", Json::array({"git", "sudo"})}, {"label", "git"}};
  Petition p = engine().file_petition(town(), m.id, "sandbox", "git fetch",
                                      Json{{"tool", "shell"}, {"always", suggestion}});

  EXPECT_EQ(call(engine(), fmt::format(R"({{"op":"answer","petition_id":{},"action":"always","text":""}})", p.id)),
            Json::object());
  EXPECT_EQ(engine().db()->petition(p.id).status, "approved");

  // "sudo" is never allowed for good, so only "git" is stored.
  Json rules = call(engine(), R"({"op":"allow_rules"})");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["kind"], "program");
  EXPECT_EQ(rules[0]["value"], "git");
  const std::int64_t place = town();
  EXPECT_EQ(rules[0]["project"], engine().db()->general_project(place));
}

}  // namespace
