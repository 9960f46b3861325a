#include "engine/prompts.hpp"

#include "store/db.hpp"
#include "store/time.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace tolvet;

namespace {

class PromptsTest : public tolvet::testing::HomeTest {
 protected:
  Db db = Db::open(root() / "tolvet.sqlite");
};

}  // namespace

// A message to an agent other than the Mayor earns nothing in the stores, but counts in the day's
// prompts and in its own settlement's running count.
TEST_F(PromptsTest, MessagesToOtherAgentsAreCountedPerSettlement) {
  const std::int64_t here = db.create_tolvet("Orvane", 0, 0);
  const std::int64_t there = db.create_tolvet("Brill", 40, 0);
  EXPECT_EQ(prompts::elsewhere(db, here), 0);
  for (int i = 0; i < 3; ++i) prompts::count_elsewhere(db, here);
  prompts::count_elsewhere(db, there);
  EXPECT_EQ(prompts::elsewhere(db, here), 3);
  EXPECT_EQ(prompts::elsewhere(db, there), 1);
  EXPECT_EQ(db.day_counts(here, db::today()).prompts, 3);
  EXPECT_EQ(db.day_counts(there, db::today()).prompts, 1);
  EXPECT_EQ(db.stock(here).prompt, 0);
  EXPECT_EQ(db.stock(here).seed_grain, 0);
}
