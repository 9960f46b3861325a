/*
 * Checks the day's allowance, the ledger and the stop request against calls recorded straight into
 * the store. The recorded costs set the day's spending, and each raise_today is then judged
 * against that sum.
 */
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class BudgetTest : public EngineHomeTest {};

TEST_F(BudgetTest, RaiseTodayReplacesTheAllowance) {
  Tolvet& t = engine();
  const std::int64_t town = t.current_tolvet();
  AgentRow mayor = t.db()->mayor(town);
  EXPECT_EQ(call(t, R"({"op":"ledger"})"), Json::array());
  t.db()->record_call(mayor.id, mayor.tolvet_id, "claude-haiku-5-5", 1000, 200, 50, 1.25);
  t.db()->record_call(mayor.id, mayor.tolvet_id, "claude-haiku-5-5", 10, 5, 50, 0.25);
  t.db()->record_call(mayor.id, mayor.tolvet_id, "rehearsal", 1, 1, 50, 0.0);

  // The calls above cost 1.25 + 0.25 = 1.5, so an allowance of 1.0 leaves the engine halted, 3
  // frees it, and 1.4 halts it again.
  EXPECT_EQ(call(t, R"({"op":"raise_today","amount":1.0})"), Json::object());
  EXPECT_TRUE(t.halted());
  EXPECT_EQ(call(t, R"({"op":"raise_today","amount":3})"), Json::object());
  EXPECT_FALSE(t.halted());
  EXPECT_EQ(t.budget_now().second, 3.0);
  // The amount replaces the day's allowance rather than adding to it.
  call(t, R"({"op":"raise_today","amount":1.4})");
  EXPECT_EQ(t.budget_now().second, 1.4);
  EXPECT_TRUE(t.halted());

  Json ledger = call(t, R"({"op":"ledger"})");
  ASSERT_EQ(ledger.size(), 2u);
  // Calls are grouped by agent and model. The tokens are 1000 + 200 + 10 + 5 = 1215, so the two
  // counts of 50 are left out.
  EXPECT_EQ(ledger[0], (Json{{"agent", mayor.slug}, {"model", "claude-haiku-5-5"}, {"calls", 2}, {"tokens", 1215},
                             {"cost", 1.5}}));
  EXPECT_EQ(ledger[1]["model"], "rehearsal");
}

TEST_F(BudgetTest, StopAllAnswersAnEmptyObject) {
  Tolvet& t = engine();
  auto events = t.subscribe();
  EXPECT_EQ(call(t, R"({"op":"stop_all"})"), Json::object());
  EXPECT_TRUE(t.stopped());
  // Stopping again while already stopped gives the same answer.
  EXPECT_EQ(call(t, R"({"op":"stop_all"})").dump(), "{}");
}

}  // namespace
