/*
 * Checks how award() pays amounts that may be fractional into a stock of whole units. What is left
 * below one unit is kept in reward_carry for that settlement and resource, and joins the next
 * payment; the source key is recorded in rewards, so a repeated key adds nothing. The call returns
 * the whole units it added. Reward row, carry and stock have to change together or not at all,
 * which the failing trigger and the dropped outer transaction put to the test.
 */
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

struct Payment {
  std::int64_t tolvet;
  const char* key;
  const char* resource;
  double amount;
  std::int64_t units;  // whole units the payment must add
};

std::int64_t reward_rows(Db& db) { return *db.one<std::int64_t>("SELECT COUNT(*) FROM rewards"); }

// A missing row counts as 0.0, so a good that was never paid looks the same as one whose carry
// came out even.
double carry(Db& db, std::int64_t tolvet, const char* resource) {
  return db.one<double>("SELECT carry FROM reward_carry WHERE tolvet_id=? AND resource=?", tolvet, resource)
      .value_or(0.0);
}

}  // namespace

using Rewards = StoreTest;

TEST_F(Rewards, FractionsCarryOverPerSettlementAndGood) {
  struct Case {
    const char* what;
    std::vector<Payment> payments;
    Goods stock_of_1;
    double carry_hay_of_1;
  };
  // In the first case 0.75 pays nothing and is carried; 0.75 + 0.75 = 1.5 pays one and carries
  // 0.5; 0.5 + 0.5 = 1.0 pays the second. Ten times 0.1 adds up in binary to slightly less than 1,
  // so plain truncation would pay nothing on k10. In the last case the key alone decides: the
  // third payment names another resource and still pays nothing.
  const std::vector<Case> cases = {
      {"three fractions make two whole units",
       {{1, "turn:1:hay", "hay", 0.75, 0}, {1, "turn:2:hay", "hay", 0.75, 1}, {1, "turn:3:hay", "hay", 0.5, 1}},
       {{"hay", 2}},
       0.0},
      {"halves of a coin",
       {{1, "coins:1", "coin", 0.5, 0}, {1, "coins:2", "coin", 0.5, 1}},
       {{"coin", 1}},
       0.0},
      {"whole and fraction at once",
       {{1, "turn:1:hay", "hay", 2.25, 2}, {1, "turn:2:hay", "hay", 1.0, 1}},
       {{"hay", 3}},
       0.25},
      {"goods and settlements keep their own carry",
       {{1, "a", "hay", 0.6, 0}, {1, "b", "coin", 0.6, 0}, {2, "c", "hay", 0.6, 0}, {1, "d", "hay", 0.6, 1}},
       {{"hay", 1}},
       0.2},
      {"sums a hair below a whole number count as whole",
       {{1, "k1", "hay", 0.1, 0}, {1, "k2", "hay", 0.1, 0}, {1, "k3", "hay", 0.1, 0}, {1, "k4", "hay", 0.1, 0},
        {1, "k5", "hay", 0.1, 0}, {1, "k6", "hay", 0.1, 0}, {1, "k7", "hay", 0.1, 0}, {1, "k8", "hay", 0.1, 0},
        {1, "k9", "hay", 0.1, 0}, {1, "k10", "hay", 0.1, 1}},
       {{"hay", 1}},
       0.0},
      {"a key pays once",
       {{1, "turn:7:hay", "hay", 3.0, 3}, {1, "turn:7:hay", "hay", 3.0, 0}, {1, "turn:7:hay", "coin", 5.0, 0}},
       {{"hay", 3}},
       0.0},
  };
  for (const auto& c : cases) {
    // Keys such as turn:1:hay recur between cases. A reward left behind would block the payment,
    // and a carry left behind would shift its sum.
    db.exec("DELETE FROM rewards; DELETE FROM reward_carry; DELETE FROM stock;");
    for (const auto& p : c.payments)
      EXPECT_EQ(db.award(p.tolvet, p.key, p.resource, std::nullopt, p.amount), p.units) << c.what << " " << p.key;
    EXPECT_EQ(db.stores(1), c.stock_of_1) << c.what;
    EXPECT_NEAR(carry(db, 1, "hay"), c.carry_hay_of_1, 1e-9) << c.what;
    // Paying a full unit for a sum just under 1 must not leave a tiny negative carry behind.
    EXPECT_GE(carry(db, 1, "hay"), 0.0) << c.what;
  }
}

TEST_F(Rewards, AmountsNotAboveZeroWriteNothing) {
  // NaN compares false with everything, so it is neither above zero nor at or below it; it has to
  // be turned away like the negative amounts.
  for (double amount : {0.0, -1.0, -0.25, std::nan("")}) {
    EXPECT_EQ(db.award(1, "turn:9:hay", "hay", 9, amount), 0) << amount;
    EXPECT_EQ(reward_rows(db), 0) << amount;
  }
  EXPECT_TRUE(db.stores(1).empty());
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM reward_carry"), 0);
  // The key was never marked paid.
  EXPECT_EQ(db.award(1, "turn:9:hay", "hay", 9, 1.5), 1);
}

TEST_F(Rewards, AmountsBeyondAWholeCountAreRefused) {
  // The largest 64-bit count is about 9.22e18, so neither value has a whole part that fits.
  for (double amount : {std::numeric_limits<double>::infinity(), 1e19}) {
    EXPECT_THROW(db.award(1, "coins:5", "coin", std::nullopt, amount), Error) << amount;
    EXPECT_EQ(reward_rows(db), 0);
  }
}

TEST_F(Rewards, TheRewardRowRecordsWhatWasPaid) {
  clock::Override at(at_time("2025-03-01T12:00:00Z"));
  db.award(3, "turn:12:hay", "hay", 12, 1.5);
  db.award(3, "coins:4", "coin", std::nullopt, 2.0);
  // Sorting by the key puts coins:4 first, although it was paid second.
  auto q = db.prepare("SELECT source_key, tolvet_id, resource, amount, turn_id, created_at FROM rewards ORDER BY 1");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(0), "coins:4");
  EXPECT_TRUE(q.is_null(4));
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(0), "turn:12:hay");
  EXPECT_EQ(q.int64(1), 3);
  EXPECT_EQ(q.text(2), "hay");
  EXPECT_EQ(q.real(3), 1.5);  // the amount before the carry
  EXPECT_EQ(q.opt_int64(4), 12);
  EXPECT_EQ(q.text(5), db::format_timestamp(at_time("2025-03-01T12:00:00Z")));
  EXPECT_FALSE(q.step());
}

TEST_F(Rewards, NothingIsMarkedPaidUnlessTheGoodsArrive) {
  db.award(1, "turn:1:hay", "hay", 1, 0.5);
  // From here on an insert into stock fails. The carried 0.5 plus 0.75 makes 1.25, so the next
  // award owes one unit and has to touch stock; its reward row and new carry must vanish with the
  // error.
  db.exec(
      "CREATE TEMP TRIGGER no_hay BEFORE INSERT ON main.stock "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_THROW(db.award(1, "turn:2:hay", "hay", 2, 0.75), Error);
  EXPECT_EQ(reward_rows(db), 1);
  EXPECT_DOUBLE_EQ(carry(db, 1, "hay"), 0.5);

  db.exec("DROP TRIGGER no_hay");
  // The failed attempt left the key unused and the carry at 0.5, so the same call now pays one
  // unit and keeps 0.25.
  EXPECT_EQ(db.award(1, "turn:2:hay", "hay", 2, 0.75), 1);
  EXPECT_EQ(db.stores(1), (Goods{{"hay", 1}}));
  EXPECT_DOUBLE_EQ(carry(db, 1, "hay"), 0.25);
}

TEST_F(Rewards, AwardNestsInsideACallersTransaction) {
  {
    // SQLite refuses a BEGIN inside an open transaction, so award() has to be able to run within
    // the caller's.
    Tx outer(db);
    EXPECT_EQ(db.award(1, "coins:1", "coin", std::nullopt, 4.0), 4);
    // Dropped without commit: the caller's rollback takes the reward back too.
  }
  EXPECT_EQ(reward_rows(db), 0);
  EXPECT_TRUE(db.stores(1).empty());
  // The key went away with the rollback, so it pays in full again.
  EXPECT_EQ(db.award(1, "coins:1", "coin", std::nullopt, 4.0), 4);
}
