// The village requests through the request channel: what each answer echoes, "build" of a landmark
// and of other things, carts between settlements whichever is current, and the growth history.

#include "dispatch/hooks.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class VillageRequestsTest : public EngineHomeTest {
 protected:
  VillageRequestsTest() { dispatch::install_program_hooks(options.hooks); }
  void SetUp() override { here = engine().current_tolvet(); }

  void stock(std::int64_t id, const Goods& goods) {
    auto db = engine().db();
    for (const auto& [good, n] : goods) db->stock_add(id, good, n);
  }
  void raise(std::int64_t id, const std::string& thing) { engine().db()->building_raise(id, thing); }
  std::int64_t have(std::int64_t id, const std::string& good) { return engine().db()->stock(id).get(good); }
  std::int64_t level(const std::string& thing) { return engine().db()->building_level(here, thing); }

  std::int64_t here = 0;
};

std::string day_text(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

TEST_F(VillageRequestsTest, AnswersEchoTheRequestAsSent) {
  Tolvet& t = engine();
  stock(here, {{"hay", 100}, {"lumber", 10}, {"wheat", 10}, {"seed_grain", 3}});
  raise(here, "henhouse");

  struct Case {
    const char* request;
    Json answer;
  };
  const std::vector<Case> cases = {
      // "make" pays with goods unless asked for coins.
      {R"({"op":"make","kind":"quarry"})", Json{{"made", "quarry"}}},
      {R"({"op":"feed_flock","flock":"hens"})", Json{{"fed", "hens"}}},
      {R"({"op":"flock_auto","flock":"hens","on":true})", Json{{"auto", true}}},
      {R"({"op":"flock_auto","flock":"hens","on":false})", Json{{"auto", false}}},
      {R"({"op":"patch_plan","crops":["flax","meadow","grain"]})", Json{{"plan", {"flax", "meadow", "grain"}}}},
      // Members the arms do not know are ignored.
      {R"({"op":"withdraw","landmark":"meeting_hall","extra":1})", Json{{"withdrawn", "meeting_hall"}}},
  };
  // Something must have gone into the hall before it can be taken back.
  call(t, R"({"op":"contribute","landmark":"meeting_hall","goods":{"hay":5}})");
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(call(t, c.request), c.answer) << c.request;
    } catch (const Error& e) {
      ADD_FAILURE() << c.request << ": " << e.text();
    }
  }
  // The quarry was paid in goods (12 hay, 3 lumber), the hens ate one wheat, the hall's 5 hay came back.
  EXPECT_EQ(level("quarry"), 1);
  EXPECT_EQ(have(here, "hay"), 88);
  EXPECT_EQ(have(here, "lumber"), 7);
  EXPECT_EQ(have(here, "wheat"), 9);
  EXPECT_EQ(have(here, "coin"), 0);

  // "craft" without times runs once and answers the count made; errors of the village pass unchanged.
  raise(here, "carpenters_bench");
  EXPECT_EQ(call(t, R"({"op":"craft","recipe":"plank"})"), (Json{{"made", 2}}));
  EXPECT_EQ(have(here, "lumber"), 6);
  EXPECT_EQ(refusal(t, R"({"op":"craft","recipe":"cake"})"), "there's no recipe for cake");
  EXPECT_EQ(refusal(t, R"({"op":"make","kind":"castle"})"), "there's no castle to build");
  EXPECT_EQ(refusal(t, R"({"op":"festival","id":"maypole"})"), "there's no festival called maypole");
  // A charter to the current settlement is refused by the village, not the arm.
  EXPECT_EQ(refusal(t, fmt::format(R"({{"op":"charter","tolvet_id":{}}})", here)),
            "a charter is for another of your villages");
}

TEST_F(VillageRequestsTest, BuildingALandmarkContributesNothingAndOtherThingsAreMade) {
  Tolvet& t = engine();

  // A landmark: whatever the stores hold of its cost goes in, the rest waits; the answer is `built`.
  stock(here, {{"hay", 300}, {"plank", 5}});
  EXPECT_EQ(call(t, R"({"op":"build","kind":"meeting_hall"})"), (Json{{"built", "meeting_hall"}}));
  EXPECT_EQ(have(here, "hay"), 30);
  EXPECT_EQ(have(here, "plank"), 0);
  EXPECT_EQ(level("meeting_hall"), 0);
  const Json progress = call(t, R"({"op":"snapshot"})")["villages"];
  bool seen = false;
  for (const Json& v : progress)
    if (v["tolvet_id"] == here) {
      EXPECT_EQ(v["landmarks"]["meeting_hall"], (Json{{"hay", 270}, {"plank", 5}}));
      seen = true;
    }
  EXPECT_TRUE(seen);

  // Finishing it through "build" still answers `built`, and the hall stands.
  stock(here, {{"plank", 7}, {"stone", 10}, {"flour", 6}});
  EXPECT_EQ(call(t, R"({"op":"build","kind":"meeting_hall"})"), (Json{{"built", "meeting_hall"}}));
  EXPECT_EQ(level("meeting_hall"), 1);
  // Once standing, the refusal of the contribution comes through unchanged.
  EXPECT_EQ(refusal(t, R"({"op":"build","kind":"meeting_hall"})"), "the Meeting Hall is finished");

  // Any other thing is made with goods, exactly as "make" would.
  stock(here, {{"hay", 20}, {"lumber", 6}});
  EXPECT_EQ(call(t, R"({"op":"build","kind":"carpenters_bench"})"), (Json{{"built", "carpenters_bench"}}));
  EXPECT_EQ(level("carpenters_bench"), 1);
  EXPECT_EQ(have(here, "hay"), 30);
  EXPECT_EQ(have(here, "lumber"), 0);
  EXPECT_EQ(refusal(t, R"({"op":"build","kind":"quarry"})"), "the stores can't pay for the quarry");
  EXPECT_EQ(refusal(t, R"({"op":"build","kind":"pyramid"})"), "there's no pyramid to build");
  EXPECT_EQ(level("quarry"), 0);
}

TEST_F(VillageRequestsTest, CartsGoBetweenAnySettlementsWhicheverIsCurrent) {
  Tolvet& t = engine();
  const std::int64_t a = t.db()->create_tolvet("Ashby", 40, 0);
  const std::int64_t b = t.db()->create_tolvet("Brook", 80, 0);
  raise(a, "market_square");
  stock(a, {{"lumber", 30}});

  // Neither end is the current settlement.
  ASSERT_NE(t.current_tolvet(), a);
  const Json cart = call(t, fmt::format(R"({{"op":"send_cart","from":{},"to":{},"goods":{{"lumber":20}}}})", a, b));
  EXPECT_EQ(cart["from"], a);
  EXPECT_EQ(cart["to"], b);
  EXPECT_EQ(cart["goods"], (Json{{"lumber", 20}}));
  EXPECT_GT(cart["id"].get<std::int64_t>(), 0);
  EXPECT_GT(cart["arrives_at"].get<std::int64_t>(), cart["left_at"].get<std::int64_t>());
  EXPECT_EQ(have(a, "lumber"), 10);

  EXPECT_EQ(refusal(t, fmt::format(R"({{"op":"send_cart","from":{},"to":{},"goods":{{"lumber":21}}}})", a, b)),
            "a cart carries 20 goods at most");
  EXPECT_EQ(refusal(t, fmt::format(R"({{"op":"send_cart","from":{},"to":{},"goods":{{"lumber":1}}}})", b, a)),
            "carts leave from a market square; Brook has none");
  EXPECT_EQ(have(a, "lumber"), 10);
}

TEST_F(VillageRequestsTest, GrowthAnswersTheNewestYearOldestFirst) {
  Tolvet& t = engine();
  // An empty history is an empty array.
  EXPECT_EQ(call(t, R"({"op":"growth"})"), Json::array());

  // 400 days, one of them (the 200th) no longer JSON, and a day of another settlement.
  const std::int64_t other = t.db()->create_tolvet("Elsewhere", 40, 0);
  const auto first = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
  {
    auto db = t.db();
    for (int i = 0; i < 400; ++i) {
      const std::string data = i == 200 ? "{\"cottages\":" : fmt::format(R"({{"cottages":{},"day":{}}})", i % 7, i);
      db->run("INSERT INTO growth_days(tolvet_id, day, data) VALUES(?,?,?)", here, day_text(first + std::chrono::days{i}),
              data);
    }
    db->run("INSERT INTO growth_days(tolvet_id, day, data) VALUES(?, '2099-01-01', '{}')", other);
  }

  const Json history = call(t, R"({"op":"growth"})");
  ASSERT_TRUE(history.is_array());
  ASSERT_EQ(history.size(), 365u);
  // The oldest kept day is day 35, the newest day 399; the days run in order without a gap.
  EXPECT_EQ(history.front(), (Json{{"day", day_text(first + std::chrono::days{35})}, {"data", {{"cottages", 0}, {"day", 35}}}}));
  EXPECT_EQ(history.back(), (Json{{"day", day_text(first + std::chrono::days{399})}, {"data", {{"cottages", 0}, {"day", 399}}}}));
  for (std::size_t i = 0; i < history.size(); ++i) {
    const int n = static_cast<int>(i) + 35;
    ASSERT_EQ(history[i]["day"], day_text(first + std::chrono::days{n})) << i;
    if (n == 200) EXPECT_TRUE(history[i]["data"].is_null());
    else EXPECT_EQ(history[i]["data"]["day"], n) << i;
  }
}

}  // namespace
