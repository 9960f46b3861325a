/*
 * Drives one settlement's building project from choice to finish through the engine and its
 * database: choosing, placing the site, taking spare goods, finishing, giving up and dismantling.
 * A test arranges stock, levels and sometimes raw rows through the fixture, sends a request, then
 * compares the reply with the tables. Delivered goods are kept apart from the stores, so many
 * checks pair the two: a unit must leave one as it enters the other. Buildings take nothing before
 * they have a site, while items skip that step. The later tests also cover reserves, threads, a
 * failing write and the goods earned by a turn.
 */
#include "dispatch/snapshot.hpp"
#include "engine_home.hpp"
#include "no_rows.hpp"
#include "rpc_calls.hpp"
#include "village/construction.hpp"
#include "village/hooks.hpp"
#include "village/tick.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

using Levels = std::map<std::string, std::int64_t>;

// One Meeting Hall is enough for the henhouse and the lantern post to be chosen in the test that
// uses this.
const Levels kVillageEra = {{"meeting_hall", 1}};

class ConstructionTest : public EngineHomeTest {
 protected:
  // Fills options.hooks in the constructor, ahead of SetUp, which is the first place here to call
  // engine().
  ConstructionTest() { village::install(options.hooks); }
  void SetUp() override { here = engine().current_tolvet(); }

  // Adds to what the stores hold instead of setting it, so repeated calls pile up. A town of 0
  // stands for the current settlement.
  void stock(const Goods& goods, std::int64_t town = 0) {
    auto db = engine().db();
    for (const auto& [good, n] : goods) db->stock_add(town ? town : here, good, n);
  }
  // Raises each thing n times from the level it has now, so a later call adds to an earlier one.
  // It costs no goods and makes no placement; tests that need a standing building on the map
  // insert that row themselves.
  void levels(const Levels& levels) {
    auto db = engine().db();
    for (const auto& [thing, n] : levels)
      for (std::int64_t i = 0; i < n; ++i) db->building_raise(here, thing);
  }
  std::int64_t have(const std::string& good) { return engine().db()->stock(here).get(good); }
  Goods progress(const std::string& thing) { return engine().db()->landmark_progress(here, thing); }
  std::int64_t level(const std::string& thing) { return engine().db()->building_level(here, thing); }
  // Dereferences the result unchecked, so pass only queries that surely give a row, as COUNT(*)
  // does.
  std::int64_t count(const std::string& sql) { return *engine().db()->one<std::int64_t>(sql); }
  // The name is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  Json choose(const std::string& thing) { return call(engine(), R"({"op":"choose_construction","thing":")" + thing + "\"}"); }
  // std::to_string writes six decimals, so finer coordinates would be rounded on the way; the
  // whole numbers used here arrive exactly.
  Json place(double x, double z) {
    return call(engine(), R"({"op":"place_construction","x":)" + std::to_string(x) + R"(,"z":)" + std::to_string(z) + "}");
  }
  // Reads the project as a snapshot shows it, not from the table; null means that none is open.
  Json current() { return dispatch::snapshot(engine())["construction"]; }

  std::int64_t here = 0;
};

// The net costs 6 rope and 2 plank, so 6 rope fall to 0 and 3 plank to 1. Since an item needs no
// site, choosing it is enough to finish it, and the reply is null because no project is open any
// more.
TEST_F(ConstructionTest, AnItemWhoseCostIsSpareFinishesWhenChosen) {
  levels({{"meeting_hall", 1}, {"ropewalk", 1}});
  stock({{"rope", 6}, {"plank", 3}});
  EXPECT_EQ(choose("fishing_net"), nullptr);
  EXPECT_EQ(have("fishing_net"), 1);
  EXPECT_EQ(level("fishing_net"), 1);
  EXPECT_EQ(have("rope"), 0);
  EXPECT_EQ(have("plank"), 1);
  EXPECT_TRUE(progress("fishing_net").empty());
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(refusal(engine(), R"({"op":"place_construction","x":1,"z":1})"), "choose something to build first");
}

TEST_F(ConstructionTest, ChoosingRefusesWithItsSentences) {
  struct Case {
    const char* thing;
    const char* refusal;
  };
  // The test raises no building, so the last two cases fail on what the village lacks: an era for
  // the dock, a workshop for the bench. The first three are refused for the thing itself, whatever
  // stands in the village.
  const Case cases[] = {
      {"castle", "there's no castle to build"},
      {"coppice", "every village has its Coppice already"},
      {"village_charter", "a charter is given to one of your other villages"},
      {"dock", "the Dock comes with the Village era"},
      {"bench", "the Bench needs a Carpenter's Bench"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(engine(), R"({"op":"choose_construction","thing":")" + std::string(c.thing) + "\"}"), c.refusal)
        << c.thing;
  // A refusal must not leave a half-opened project behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM construction"), 0);
}

TEST_F(ConstructionTest, ABuildingWaitsForItsSiteThenTakesWhatIsSpare) {
  Tolvet& t = engine();
  stock({{"hay", 5}});
  const Json chosen = choose("quarry");
  // The cost is a list of pairs because the order of its lines matters: the waiting sentence names
  // goods in that order. Progress is a plain object, empty until a first delivery.
  EXPECT_EQ(chosen, (Json{{"thing", "quarry"}, {"placement", nullptr}, {"progress", Json::object()},
                          {"cost", Json::array({Json::array({"hay", 12}), Json::array({"lumber", 3})})},
                          {"waiting", "place it in the village first"}, {"plan_id", nullptr}}));
  EXPECT_EQ(have("hay"), 5);  // nothing is taken before the site
  EXPECT_EQ(refusal(t, R"({"op":"contribute_construction"})"), "place the project on the map first");
  EXPECT_EQ(refusal(t, R"({"op":"place_construction","x":70,"z":0})"), "that's outside the village");

  // Placing also advances the project at once: the 5 hay go in and 12 - 5 = 7 remain to be found.
  const Json placed = place(10, 0);
  EXPECT_EQ(placed["placement"]["status"], "site");
  EXPECT_EQ(placed["placement"]["thing"], "quarry");
  EXPECT_EQ(placed["progress"], (Json{{"hay", 5}}));
  EXPECT_EQ(placed["waiting"], "waiting for 7 hay, 3 lumber");
  EXPECT_EQ(have("hay"), 0);

  // Placing again moves the same site.
  const std::int64_t site = placed["placement"]["id"];
  EXPECT_EQ(place(-10, 0)["placement"]["id"], site);
  EXPECT_EQ(*t.db()->one<double>("SELECT x FROM placements WHERE id=?", site), -10.0);

  // A contribution takes no more than is missing: 7 of the 20 hay, which leaves the 13 checked
  // below, and the single lumber, so 3 - 1 = 2 are still awaited. The added field counts this call
  // alone, not the total delivered.
  stock({{"hay", 20}, {"lumber", 1}});
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})"),
            (Json{{"finished", false}, {"added", {{"hay", 7}, {"lumber", 1}}}, {"waiting", "waiting for 2 lumber"}}));
  stock({{"lumber", 2}});
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})"),
            (Json{{"finished", true}, {"added", {{"lumber", 2}}}, {"waiting", nullptr}}));
  EXPECT_EQ(have("hay"), 13);
  EXPECT_EQ(level("quarry"), 1);
  // Finishing turns the site's own row into the built one, then removes the project and its
  // progress, so a further contribution finds nothing open.
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE status='built' AND thing='quarry'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM construction"), 0);
  EXPECT_TRUE(progress("quarry").empty());
  EXPECT_EQ(refusal(t, R"({"op":"contribute_construction"})"), "there's no open project; choose one in the Shop");
}

TEST_F(ConstructionTest, ItemsGoInTheStoresAndProgressHidesCoins) {
  Tolvet& t = engine();
  levels({{"meeting_hall", 1}, {"ropewalk", 1}});
  stock({{"rope", 2}});
  // The 2 rope go in on choosing, which leaves 6 - 2 = 4. The Ropewalk stands, so only the planks
  // name a missing building.
  const Json chosen = choose("fishing_net");
  // Planks come only from a Carpenter's Bench, which the village lacks.
  EXPECT_EQ(chosen["waiting"], "waiting for 4 rope, 2 plank; needs a Carpenter's Bench");
  EXPECT_EQ(refusal(t, R"({"op":"place_construction","x":1,"z":1})"),
            "the fishing net goes in the stores; it doesn't need a place");
  // A coin_cover row tells how many of the units already delivered were paid for with coins. It is
  // not a further delivery, so 4 rope are still awaited after it, and neither it nor the coins
  // themselves show in progress.
  t.db()->landmark_add(here, "fishing_net", "coin", 5);
  t.db()->landmark_add(here, "fishing_net", "coin_cover:rope", 2);
  EXPECT_EQ(current()["progress"], (Json{{"rope", 2}}));
  // An item advances without a site.
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})"),
            (Json{{"finished", false}, {"added", Json::object()}, {"waiting", "waiting for 4 rope, 2 plank; needs a Carpenter's Bench"}}));
}

// A project whose goods come only from a building the village lacks says so, instead of waiting for
// them without end; goods in the stores and buildings that stand take their names off.
TEST_F(ConstructionTest, AProjectSaysWhichMissingBuildingItsGoodsWaitFor) {
  Tolvet& t = engine();
  levels(kVillageEra);
  choose("henhouse");
  place(-20, 20);
  // Each missing building once, in cost order; hay is gathered without one.
  EXPECT_EQ(current()["waiting"], "waiting for 35 hay, 6 plank, 2 rope; needs a Carpenter's Bench and a Ropewalk");

  // Only one project is open at a time, so this gives up the henhouse. Nothing had been delivered
  // to it, and the stores stay empty.
  choose("lantern_post");
  place(20, 20);
  EXPECT_EQ(current()["waiting"], "waiting for 1 plank, 1 stone; needs a Carpenter's Bench and a Quarry");
  // Raising the bench takes only its own name off the sentence. The plank is still missing, as
  // there is no lumber to saw.
  levels({{"carpenters_bench", 1}});
  EXPECT_EQ(current()["waiting"], "waiting for 1 plank, 1 stone; needs a Quarry");
  // A stone in the stores, though a reserve keeps it: the village has it, so it needs no Quarry.
  call(t, R"({"op":"set_reserve","resource":"stone","fixed":1})");
  // With 1 stone held and 1 reserved, none is spare. The two figures serve different ends: the
  // stone held decides whether the Quarry is named, the spare stone decides what may be taken, so
  // the sentence still waits for 1 stone.
  stock({{"stone", 1}});
  EXPECT_EQ(current()["waiting"], "waiting for 1 plank, 1 stone");
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})")["waiting"], "waiting for 1 plank, 1 stone");
  // With a log the bench saws the plank; the reserve lifted, the stone goes in and the post stands.
  call(t, R"({"op":"set_reserve","resource":"stone"})");
  stock({{"lumber", 1}});
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})")["finished"], true);
  EXPECT_EQ(level("lantern_post"), 1);
}

TEST_F(ConstructionTest, ChoosingAgainKeepsTheProjectAndAnotherAbandonsItFirst) {
  Tolvet& t = engine();
  stock({{"hay", 4}});
  choose("quarry");
  const std::int64_t site = place(10, 0)["placement"]["id"];
  EXPECT_EQ(progress("quarry"), (Goods{{"hay", 4}}));
  // The same thing again: unchanged, and a plan is attached only when there is none.
  EXPECT_EQ(choose("quarry")["progress"], (Json{{"hay", 4}}));
  // The plan is written straight into its table as approved, so that its later change of status
  // can only come from the project it is attached to.
  t.db()->run("INSERT INTO plans(tolvet_id, kind, what, detail, note, by, status, created_at) "
              "VALUES(?, 'building', 'quarry', '{}', '', 'mayor', 'approved', 't')",
              here);
  const std::int64_t plan = t.db()->last_insert_id();
  EXPECT_EQ(construction::choose_construction(t, here, "quarry", plan)->plan_id, plan);
  // No plan has the id plan + 1, yet the call succeeds: the project keeps the plan it has and
  // ignores the new one.
  EXPECT_EQ(construction::choose_construction(t, here, "quarry", plan + 1)->plan_id, plan);

  // Another thing that the rules refuse: the quarry is still given up, its goods back in the stores.
  EXPECT_EQ(refusal(t, R"({"op":"choose_construction","thing":"dock"})"), "the Dock comes with the Village era");
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(have("hay"), 4);
  EXPECT_TRUE(progress("quarry").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE id=" + std::to_string(site)), 0);
  EXPECT_EQ(*t.db()->one<std::string>("SELECT status FROM plans WHERE id=?", plan), "planned");
}

TEST_F(ConstructionTest, AbandoningGivesBackLessWhatCoinsCovered) {
  Tolvet& t = engine();
  // The quarry needs 12 hay and 3 lumber, so all of this goes in on placing and the stores are
  // empty before the project is given up.
  stock({{"hay", 10}, {"lumber", 1}});
  choose("quarry");
  place(10, 0);
  // Coins covered 4 of the 10 hay, so 10 - 4 = 6 hay come back, along with the 1 lumber and the 3
  // coins. Returning all 10 would give the same value twice, once as hay and once as coins.
  t.db()->landmark_add(here, "quarry", "coin", 3);
  t.db()->landmark_add(here, "quarry", "coin_cover:hay", 4);
  // Subscribed only now, after choosing and placing, so that the queue holds nothing but what
  // giving up sends.
  auto events = t.subscribe();
  EXPECT_EQ(call(t, R"({"op":"abandon_construction"})"), Json::object());
  EXPECT_EQ(have("hay"), 6);
  EXPECT_EQ(have("lumber"), 1);
  EXPECT_EQ(have("coin"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM landmark_progress"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements"), 0);
  EXPECT_EQ(drain_types(events), std::vector<std::string>{"roads"});
  // Nothing to abandon: no event.
  EXPECT_EQ(call(t, R"({"op":"abandon_construction"})"), Json::object());
  EXPECT_TRUE(drain_types(events).empty());
}

TEST_F(ConstructionTest, ALostSiteReadsAsUnplacedAndTakesNothing) {
  Tolvet& t = engine();
  choose("quarry");
  place(10, 0);
  // Takes the site away beneath an open project. The project row stays and must read as if it had
  // never been placed.
  t.db()->run("DELETE FROM placements");
  stock({{"hay", 12}, {"lumber", 3}});
  const Json c = current();
  EXPECT_EQ(c["placement"], nullptr);
  EXPECT_EQ(c["waiting"], "place it in the village first");
  EXPECT_FALSE(construction::advance_construction(t, here));
  EXPECT_EQ(have("hay"), 12);
  // A new site is made and, with the full cost already in the stores, the quarry is finished
  // within the same call.
  EXPECT_EQ(place(5, 5)["thing"], "quarry");
  EXPECT_EQ(level("quarry"), 1);

  // A project row that names an unknown thing counts as an error, not as an absent project:
  // contributing refuses, and the whole snapshot throws instead of leaving the project out.
  t.db()->run("INSERT INTO construction(tolvet_id, thing, started_at) VALUES(?, 'moat', 't')", here);
  EXPECT_EQ(refusal(t, R"({"op":"contribute_construction"})"), "unknown project moat");
  EXPECT_THROW(dispatch::snapshot(t), Error);
}

TEST_F(ConstructionTest, MissingGoodsAreCraftedFromSpareInputsAtTheVillagesWorkshops) {
  Tolvet& t = engine();
  // Bread from flour milled from wheat first; cloth only from wool, never from flax.
  levels({{"meeting_hall", 1}, {"communal_oven", 1}, {"flour_mill", 1}, {"weavers_cottage", 1}});
  // The 4 wheat and 2 egg end up as 4 bread in a single advance, made by way of flour, of which
  // none is left over.
  stock({{"wheat", 4}, {"egg", 2}, {"flax", 10}, {"lumber", 9}, {"stone", 9}});
  choose("market_square");
  place(20, 0);
  EXPECT_EQ(progress("market_square"), (Goods{{"bread", 4}}));
  EXPECT_EQ(have("wheat"), 0);
  EXPECT_EQ(have("egg"), 0);
  EXPECT_EQ(have("flour"), 0);
  EXPECT_EQ(have("flax"), 10);
  // Without a Carpenter's Bench or a Stonemason's Shed nothing is sawn or dressed.
  EXPECT_EQ(have("lumber"), 9);
  EXPECT_EQ(have("stone"), 9);
  // Reserves hold for the inputs too.
  t.db()->run("INSERT INTO reserves(tolvet_id, resource, fixed, percent) VALUES(?, 'wool', 3, 0)", here);
  // Of 7 wool 3 are reserved, so 4 may be used and become 2 cloth. The reserve guards the input
  // even though the project itself asks for cloth.
  stock({{"wool", 7}});
  construction::advance_construction(t, here);
  EXPECT_EQ(progress("market_square")["cloth"], 2);
  EXPECT_EQ(have("wool"), 3);
}

TEST_F(ConstructionTest, SpareKeepsTheReserve) {
  Tolvet& t = engine();
  struct Case {
    std::int64_t have;
    std::int64_t fixed;
    double percent;
    std::int64_t spare;
  };
  // What is kept back is the larger of the fixed amount and the percentage rounded up, not their
  // sum. For 37 hay, 20 percent is 7.4, so 8, which beats the fixed 5 and leaves 29; for 10 hay,
  // 25 percent is 2.5, so 3, which leaves 7. The result never falls below 0, even when the reserve
  // exceeds the stock or the stock is negative.
  const Case cases[] = {{37, 5, 20, 29}, {10, 0, 25, 7}, {10, 0, 100, 0}, {10, 12, 0, 0}, {10, 3, 0, 7},
                        {0, 0, 50, 0},   {-4, 0, 0, 0}};
  for (const Case& c : cases) {
    auto db = t.db();
    // Stock is added to and reserves would outlive their case, so both tables are emptied before
    // each one.
    db->run("DELETE FROM stock");
    db->run("DELETE FROM reserves");
    db->stock_add(here, "hay", c.have);
    // The last case has neither amount, so it runs without a reserve row and covers that path too.
    if (c.fixed || c.percent)
      db->run("INSERT INTO reserves(tolvet_id, resource, fixed, percent) VALUES(?, 'hay', ?, ?)", here, c.fixed,
              c.percent);
    EXPECT_EQ(construction::spare(*db, here, "hay"), c.spare) << c.have << " " << c.fixed << " " << c.percent;
  }
}

TEST_F(ConstructionTest, ReservesAreStoredClampedOrDeleted) {
  Tolvet& t = engine();
  call(t, R"({"op":"set_reserve","resource":"hay","fixed":5})");
  // Each reply lists all the reserves sorted by resource, so bread comes ahead of hay though it
  // was set later. The negative amount is stored as 0.
  EXPECT_EQ(call(t, R"({"op":"set_reserve","resource":"bread","fixed":-3,"percent":10})"),
            (Json::array({Json{{"resource", "bread"}, {"fixed", 0}, {"percent", 10.0}},
                          Json{{"resource", "hay"}, {"fixed", 5}, {"percent", 0.0}}})));
  // The list is now bread, cloth, hay, hence index 1. A percentage above 100 is stored as 100.
  EXPECT_EQ(call(t, R"({"op":"set_reserve","resource":"cloth","percent":150})")[1]["percent"], 100.0);
  // Two zeros delete the row, and leaving both amounts out does the same, so the list shrinks from
  // 3 to 2 and then to 1.
  EXPECT_EQ(call(t, R"({"op":"set_reserve","resource":"hay","fixed":0,"percent":0})").size(), 2u);
  EXPECT_EQ(call(t, R"({"op":"set_reserve","resource":"bread"})").size(), 1u);
  EXPECT_EQ(dispatch::snapshot(t)["reserves"], (Json::array({Json{{"resource", "cloth"}, {"fixed", 0}, {"percent", 100.0}}})));
}

TEST_F(ConstructionTest, DismantlingGivesBackHalfTheCost) {
  Tolvet& t = engine();
  levels({{"quarry", 1}, {"lantern_post", 1}, {"meeting_hall", 1}});
  // Inserts a placement directly, without touching the building's level, so a test can make the
  // two disagree.
  auto put = [&](const std::string& thing, double x, const std::string& status, std::int64_t town) {
    auto db = t.db();
    db->run("INSERT INTO placements(tolvet_id, thing, x, z, rot, status, created_at) VALUES(?,?,?,0,0,?,'t')", town,
            thing, x, status);
    return db->last_insert_id();
  };
  const std::int64_t other = t.db()->create_tolvet("Bly", 10, 0);
  const std::int64_t quarry = put("quarry", 0, "built", here);
  // A second built quarry on the map against a level of 1: taking both down tries to lower the
  // level past 0.
  const std::int64_t quarry2 = put("quarry", 10, "built", here);
  const std::int64_t post = put("lantern_post", 20, "built", here);
  const std::int64_t site = put("flour_mill", 30, "site", here);
  const std::int64_t cottage = put("cottage", 40, "built", here);
  const std::int64_t theirs = put("quarry", 0, "built", other);
  const std::int64_t hall = put("meeting_hall", -20, "built", here);
  const std::int64_t odd = put("moat", -30, "built", here);
  auto down = [&](std::int64_t id) {
    return call(t, R"({"op":"dismantle","placement_id":)" + std::to_string(id) + "}");
  };
  // Half of each cost line is given back, rounded down: 12 hay give 6 and 3 lumber give 1. A line
  // that comes to 0 is left out of the reply.
  EXPECT_EQ(down(quarry), (Json{{"returned", {{"hay", 6}, {"lumber", 1}}}}));
  EXPECT_EQ(level("quarry"), 0);
  EXPECT_EQ(have("hay"), 6);
  // Never below 0.
  EXPECT_EQ(down(quarry2)["returned"]["hay"], 6);
  EXPECT_EQ(level("quarry"), 0);
  // Lines of amount 1 give nothing back.
  EXPECT_EQ(down(post), (Json{{"returned", Json::object()}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE id IN (" + std::to_string(quarry) + "," +
                  std::to_string(post) + ")"),
            0);
  // Three different reasons share one sentence: the first is still a site, the cottage is refused
  // though its row says built, and the last belongs to another settlement.
  for (std::int64_t id : {site, cottage, theirs})
    EXPECT_EQ(refusal(t, R"({"op":"dismantle","placement_id":)" + std::to_string(id) + "}"),
              "only a finished building can be taken down");
  EXPECT_EQ(refusal(t, R"({"op":"dismantle","placement_id":)" + std::to_string(hall) + "}"), "the Meeting Hall stays");
  EXPECT_EQ(refusal(t, R"({"op":"dismantle","placement_id":)" + std::to_string(odd) + "}"), "unknown building");
  // An id without a row fails as a missing row, not as a refusal with a sentence.
  EXPECT_TRUE(fails_with_no_rows([&] { down(9999); }));
  EXPECT_EQ(level("meeting_hall"), 1);
  // Of the 8 rows inserted 3 were taken down; the refused requests must have removed nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements"), 5);
}

TEST_F(ConstructionTest, FinishingMarksTheSiteAndThePlanBuilt) {
  Tolvet& t = engine();
  levels({{"carpenters_bench", 1}});
  // The plan starts with a waiting text, so the test can see that finishing clears it as well as
  // setting the status and done_at.
  t.db()->run("INSERT INTO plans(tolvet_id, kind, what, detail, note, by, status, waiting, created_at) "
              "VALUES(?, 'building', 'bench', '{}', '', 'mayor', 'approved', 'lumber', 't')",
              here);
  const std::int64_t plan = t.db()->last_insert_id();
  construction::choose_construction(t, here, "bench", plan);
  // Stocked after choosing and before placing, so the goods can only be taken by the advance that
  // placing sets off.
  stock({{"lumber", 1}});
  const Json before = place(0, 10);
  // Finished in that very advance: the answer is the construction as it was read first.
  EXPECT_EQ(before["thing"], "bench");
  EXPECT_EQ(before["plan_id"], plan);
  EXPECT_EQ(have("lumber"), 0);  // sawn into the two planks it needed
  EXPECT_EQ(have("plank"), 0);
  EXPECT_EQ(level("bench"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE thing='bench' AND status='built'"), 1);
  auto s = t.db()->prepare("SELECT status, waiting, done_at FROM plans WHERE id=?");
  // Parameters are numbered from 1, the columns read below from 0.
  s.bind(1, plan);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "built");
  EXPECT_TRUE(s.is_null(1));
  EXPECT_FALSE(s.is_null(2));
  EXPECT_EQ(current(), nullptr);
  const Json snap = dispatch::snapshot(t);
  // The bench already has its place through the site it was built on, so it must not also be
  // offered as something left to place.
  for (const Json& u : snap.at("unplaced")) EXPECT_NE(u["thing"], "bench");
}

// Advances of one settlement from several threads while goods keep arriving: every unit is either
// still in the stores or delivered once, and never more than needed is delivered.
TEST_F(ConstructionTest, ConcurrentAdvancesNeverTakeTheGoodsTwice) {
  Tolvet& t = engine();
  choose("meeting_hall");
  place(0, 0);
  // The threads bring 8 * 60 = 480 hay and the hall takes 270, so 210 must remain. Each thread
  // advances after its own addition, so no hay arrives without an advance following it. The final
  // count relies on the hall staying unfinished for want of other goods, because finishing would
  // clear the progress that is read here.
  constexpr int kThreads = 8, kRounds = 60;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        t.db()->stock_add(here, "hay", 1);
        construction::advance_construction(t, here);
      }
    });
  for (auto& th : threads) th.join();
  const std::int64_t delivered = progress("meeting_hall")["hay"];
  EXPECT_EQ(delivered, 270);
  EXPECT_EQ(have("hay") + delivered, kThreads * kRounds);
  EXPECT_EQ(have("hay"), kThreads * kRounds - 270);
}

// A failure while recording a delivery leaves the goods in the stores.
TEST_F(ConstructionTest, AFailedDeliveryGivesTheGoodsBack) {
  Tolvet& t = engine();
  choose("quarry");
  place(0, 0);
  // Hay comes before lumber in the quarry's cost, so the trigger strikes once hay has had its
  // turn. Both goods must still be back in the stores afterwards, which holds only if an advance
  // is undone as a whole.
  t.db()->exec(
      "CREATE TRIGGER no_lumber BEFORE INSERT ON landmark_progress WHEN NEW.resource='lumber' "
      "BEGIN SELECT RAISE(ABORT, 'the ledger is full'); END");
  stock({{"hay", 12}, {"lumber", 3}});
  EXPECT_THROW(construction::advance_construction(t, here), Error);
  EXPECT_EQ(have("hay"), 12);
  EXPECT_EQ(have("lumber"), 3);
  EXPECT_TRUE(progress("quarry").empty());

  // The tick reports the failure and keeps the turn's goods.
  const std::int64_t ann = t.db()->create_agent(here, "ann", "helper", "", "rehearsal", {}, false);
  ::testing::internal::CaptureStderr();
  const village::Gains gains = village::reward_turn(t, ann, std::nullopt, 1.0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("construction not advanced: "), std::string::npos) << err;
  EXPECT_EQ(gains.at("hay"), 6);
  EXPECT_EQ(have("hay"), 18);
  // A turn may or may not bring lumber, so the expected stock is worked out from the gains it
  // reported.
  EXPECT_EQ(have("lumber"), 3 + (gains.contains("lumber") ? gains.at("lumber") : 0));

  t.db()->exec("DROP TRIGGER no_lumber");
  // With the trigger gone the next turn is enough: the 18 hay and at least 3 lumber in the stores
  // already cover the cost of 12 and 3.
  village::reward_turn(t, ann, std::nullopt, 1.0);
  EXPECT_EQ(level("quarry"), 1);
}

TEST_F(ConstructionTest, TheTickAdvancesTheConstructionAfterCountingItsGains) {
  Tolvet& t = engine();
  choose("quarry");
  place(0, 0);
  const std::int64_t ann = t.db()->create_agent(here, "ann", "helper", "", "rehearsal", {}, false);
  const village::Gains gains = village::reward_turn(t, ann, std::nullopt, 1.0);
  // The gains report all 6 hay although the project takes every one of them in the same turn.
  // Counting after the advance would show none.
  EXPECT_EQ(gains.at("hay"), 6);
  EXPECT_EQ(progress("quarry")["hay"], 6);
  EXPECT_EQ(have("hay"), 0);
}

}  // namespace
