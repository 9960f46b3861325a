/*
 * Checks how a finished turn that cost less than its reference earns coins, and when those coins
 * reach the stock. A priced turn goes through coins_for_turn, which pays at once or leaves a
 * pending award; coins_settle_due or coin_finalize pays a pending one later. A payment touches the
 * rewards, carry, savings and stock tables together, so the tests look there for anything paid
 * twice or in part. The clock is fixed because a pending award falls due exactly one day after it
 * was made.
 */
#include "no_rows.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;

namespace {

// A settled turn of settlement 1 with the given costs.
std::int64_t priced_turn(Db& db, const char* status, double credited, double ref_cost, double actual_cost,
                         bool estimated) {
  const auto task = db.task_new(1, std::nullopt, 1, work::TaskOrigin::human);
  const auto turn = db.turn_start(task, 1, std::nullopt, "boot");
  // The turn is created through the normal calls and then overwritten, so a test can pick any mix
  // of status and costs without running a turn.
  db.run("UPDATE turns SET status=?, credited=?, ref_cost=?, actual_cost=?, cost_estimated=? WHERE id=?", status,
         credited, ref_cost, actual_cost, estimated ? 1 : 0, turn);
  return turn;
}

double saved_today(Db& db) { return db.stock(1).saved_today; }
std::int64_t coins_in_stock(Db& db) { return db.stock(1).coin; }
// SQL cannot bind a table name as a parameter, so it is joined into the text; pass literals.
std::int64_t rows(Db& db, const char* table) {
  return *db.one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
}

}  // namespace

// Local time is UTC here, so the stamps below read as written.
class Coins : public StoreTest {
 protected:
  // Members are initialised before the constructor body runs, so TZ is already set when tzset()
  // reads it.
  Coins() { ::tzset(); }
  ScopedEnv zone{"TZ", std::string("UTC")};
  clock::Override fixed{at_time("2026-03-02T10:00:00+00:00")};
};

TEST_F(Coins, AwardsForTurns) {
  struct Case {
    const char* what;
    const char* status;
    double credited;
    double ref_cost;
    double actual_cost;
    bool estimated;
    std::optional<const char*> status_after;  // nothing: no award
    double coins;
    // Coins in stock after the call. It stays 0 for a pending award, although the award itself
    // already carries its amount.
    std::int64_t coins_paid;
    double saving;
  };
  // Coins are 100 times the saving: 0.05 - 0.01 = 0.04 gives 4. The credited share does not scale
  // them, since 0.25 credited with 0.30 - 0.10 still gives 20, but a share of 0 earns nothing. An
  // equal cost earns no award either, so the saving must be above zero.
  const std::vector<Case> cases = {
      {"every cost reported: final at once", "done", 1, 0.05, 0.01, false, "final", 4, 4, 0.04},
      {"an estimated cost: pending", "done", 1, 0.05, 0.01, true, "pending", 4, 0, 0},
      {"partly credited still earns", "done", 0.25, 0.30, 0.10, false, "final", 20, 20, 0.2},
      {"cost equal to the reference", "done", 1, 0.05, 0.05, false, std::nullopt, 0, 0, 0},
      {"cost above the reference", "done", 1, 0.01, 0.05, false, std::nullopt, 0, 0, 0},
      {"a repeated answer stored 0", "done", 0, 0.05, 0.01, false, std::nullopt, 0, 0, 0},
      {"a failed turn", "failed", 0.5, 0.05, 0.01, false, std::nullopt, 0, 0, 0},
      {"a running turn", "running", 0, 0.05, 0.01, false, std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Stock and savings are compared as totals, so each case must start from empty tables. The
    // turns stay, and every case adds a new one.
    db.exec("DELETE FROM coin_awards; DELETE FROM rewards; DELETE FROM reward_carry; DELETE FROM stock; "
            "DELETE FROM savings;");
    const auto turn = priced_turn(db, c.status, c.credited, c.ref_cost, c.actual_cost, c.estimated);
    const auto award = db.coins_for_turn(turn);
    EXPECT_EQ(coins_in_stock(db), c.coins_paid) << c.what;
    EXPECT_NEAR(saved_today(db), c.saving, 1e-9) << c.what;
    if (!c.status_after) {
      EXPECT_FALSE(award) << c.what;
      EXPECT_EQ(rows(db, "coin_awards"), 0) << c.what;
      continue;
    }
    ASSERT_TRUE(award) << c.what;
    EXPECT_EQ(award->status, *c.status_after) << c.what;
    EXPECT_EQ(award->basis, c.estimated ? "estimate" : "actual") << c.what;
    EXPECT_NEAR(award->coins, c.coins, 1e-9) << c.what;
    EXPECT_EQ(award->turn_id, turn) << c.what;
    EXPECT_EQ(award->tolvet_id, 1) << c.what;
    EXPECT_EQ(award->created_at, "2026-03-02T10:00:00+00:00") << c.what;
    EXPECT_EQ(award->final_by, "2026-03-03T10:00:00+00:00") << c.what;
    EXPECT_EQ(*award, db.coin_award(award->id)) << c.what;
    // The saving is stored with the award even while it is pending, when saved_today still reports
    // 0.
    EXPECT_NEAR(*db.one<double>("SELECT saved FROM coin_awards WHERE id=?", award->id), c.ref_cost - c.actual_cost,
                1e-12)
        << c.what;
    EXPECT_EQ(db.one<std::string>("SELECT final_at FROM coin_awards WHERE id=?", award->id).has_value(),
              award->status == "final")
        << c.what;
    // A turn earns one award.
    EXPECT_FALSE(db.coins_for_turn(turn)) << c.what;
    EXPECT_EQ(rows(db, "coin_awards"), 1) << c.what;
    EXPECT_EQ(coins_in_stock(db), c.coins_paid) << c.what;
  }
}

TEST_F(Coins, EstimatedAwardsSettleADayLater) {
  const auto turn = priced_turn(db, "done", 1, 0.05, 0.01, true);
  const auto award = db.coins_for_turn(turn).value();
  EXPECT_EQ(db.coins_pending(1), std::vector<CoinAward>{award});
  EXPECT_TRUE(db.coins_pending(2).empty());

  {
    // One second before the deadline nothing is due; at the deadline itself the award is paid, so
    // the comparison includes the exact second.
    clock::Override early(at_time("2026-03-03T09:59:59+00:00"));
    EXPECT_EQ(db.coins_settle_due(), 0u);
    EXPECT_EQ(db.coin_award(award.id).status, "pending");
  }
  {
    clock::Override due(at_time("2026-03-03T10:00:00+00:00"));
    EXPECT_EQ(db.coins_settle_due(), 1u);
    // The first call made the award final, so a repeat finds nothing left to pay.
    EXPECT_EQ(db.coins_settle_due(), 0u);
  }
  const auto after = db.coin_award(award.id);
  EXPECT_EQ(after.status, "final");
  EXPECT_NEAR(after.coins, 4, 1e-9);
  EXPECT_TRUE(db.coins_pending(1).empty());
  EXPECT_EQ(coins_in_stock(db), 4);
  EXPECT_EQ(*db.one<std::string>("SELECT final_at FROM coin_awards WHERE id=?", award.id), "2026-03-03T10:00:00+00:00");

  // Finalizing again pays nothing.
  db.coin_finalize(award.id);
  EXPECT_EQ(coins_in_stock(db), 4);
  EXPECT_EQ(rows(db, "rewards"), 1);
}

TEST_F(Coins, FractionsOfACoinWaitInTheCarry) {
  // A saving of 0.015 - 0.01 = 0.005 is half a coin. The first award is final yet adds nothing to
  // the stock; the second completes one whole coin and brings the carry back to about 0.
  EXPECT_EQ(db.coins_for_turn(priced_turn(db, "done", 1, 0.015, 0.01, false))->status, "final");
  EXPECT_EQ(coins_in_stock(db), 0);
  EXPECT_EQ(db.coins_for_turn(priced_turn(db, "done", 1, 0.015, 0.01, false))->status, "final");
  EXPECT_EQ(coins_in_stock(db), 1);
  EXPECT_NEAR(*db.one<double>("SELECT carry FROM reward_carry WHERE tolvet_id=1 AND resource='coin'"), 0, 1e-9);
}

TEST_F(Coins, NothingDueWritesNothing) {
  db.coins_for_turn(priced_turn(db, "done", 1, 0.05, 0.01, true));
  const auto before = db.coin_award(1);
  // The clock still stands at the moment the award was made, a full day before it falls due.
  EXPECT_EQ(db.coins_settle_due(), 0u);
  EXPECT_EQ(db.coin_award(1), before);
  EXPECT_EQ(rows(db, "rewards"), 0);
  EXPECT_EQ(rows(db, "savings"), 0);
}

// An unknown id throws, so the empty result of coins_for_turn keeps one meaning: the turn exists
// but earns no award.
TEST_F(Coins, MissingRowsAreErrors) {
  EXPECT_TRUE(fails_with_no_rows([&] { db.coins_for_turn(42); }));
  EXPECT_TRUE(fails_with_no_rows([&] { db.coin_award(42); }));
  EXPECT_TRUE(fails_with_no_rows([&] { db.coin_finalize(42); }));
}

TEST_F(Coins, AFailedPaymentLeavesTheAwardAsItWas) {
  // The stock write is the last step of a payment: fail it and nothing before it may stay.
  db.exec("CREATE TEMP TRIGGER fail_stock BEFORE INSERT ON stock BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // A pending award does not touch the stock, so it can be made while the trigger is in place.
  const auto pending = db.coins_for_turn(priced_turn(db, "done", 1, 0.05, 0.01, true)).value();
  const auto cheap = priced_turn(db, "done", 1, 0.05, 0.01, false);

  EXPECT_THROW(db.coins_for_turn(cheap), Error);
  // The one row is the pending award. RAISE(ABORT) undoes just the failing statement, so the cheap
  // turn's award row disappears because the whole payment is rolled back.
  EXPECT_EQ(rows(db, "coin_awards"), 1);
  EXPECT_THROW(db.coin_finalize(pending.id), Error);
  {
    // Past the deadline of the pending award, so settling really tries to pay it and hits the
    // trigger.
    clock::Override due(at_time("2026-03-04T00:00:00+00:00"));
    EXPECT_THROW(db.coins_settle_due(), Error);
  }
  EXPECT_EQ(db.coin_award(pending.id), pending);
  EXPECT_FALSE(db.one<std::string>("SELECT final_at FROM coin_awards WHERE id=?", pending.id));
  EXPECT_EQ(rows(db, "rewards"), 0);
  EXPECT_EQ(rows(db, "reward_carry"), 0);
  EXPECT_EQ(rows(db, "savings"), 0);
  EXPECT_EQ(rows(db, "stock"), 0);

  db.exec("DROP TRIGGER fail_stock;");
  // The failed attempt left no award behind, so the same turn can still earn one. With the pending
  // award that makes 4 + 4 = 8 coins.
  EXPECT_EQ(db.coins_for_turn(cheap)->status, "final");
  db.coin_finalize(pending.id);
  EXPECT_EQ(coins_in_stock(db), 8);
  EXPECT_NEAR(saved_today(db), 0.08, 1e-9);
}

TEST_F(Coins, AwardsTravelAsJsonInDeclarationOrder) {
  const auto award = db.coins_for_turn(priced_turn(db, "done", 1, 0.05, 0.01, true)).value();
  // The key list below is exact: the saved and final_at columns exist in the table but are not
  // part of the JSON.
  OJson j = award;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tolvet_id", "task_id", "turn_id", "coins", "basis", "status",
                                            "created_at", "final_by"}));
  EXPECT_TRUE(j["coins"].is_number());
  EXPECT_EQ(Json(award)["status"], "pending");
}
