/*
 * Checks what the store keeps for a settlement: goods, plantings, buildings, landmark deliveries,
 * finds, savings and growth days. Most tests write rows for one settlement and a few for another,
 * then read them back through the store, so a query that forgets the settlement id shows up as a
 * wrong number. Goods and plantings are separate tables that share names such as "grain", and
 * several tests depend on the two not being mixed. Payment and harvest change several rows in one
 * call, so temporary triggers make them fail half way to show that nothing is left partly done.
 */
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// The settlement under test; rows under kOther are there to show that they do not leak into its
// results.
constexpr std::int64_t kHome = 1;
constexpr std::int64_t kOther = 2;

using Items = std::vector<std::pair<std::string, std::int64_t>>;

// Writes the row directly so that a test can choose the day. Days are text such as "2025-02-27",
// the form db::today() is compared in.
void set_savings(Db& db, std::int64_t tolvet, std::string_view day, double saved) {
  db.run("INSERT INTO savings(tolvet_id, day, saved) VALUES(?,?,?)", tolvet, day, saved);
}

// Makes the next statement of `sql`'s kind on `table` fail, to see that work stays whole.
void fail_on(Db& db, std::string_view name, std::string_view when) {
  // A temporary trigger lives on this connection alone and ends with it. ABORT undoes just the
  // failing statement, and earlier ones in the same transaction stand until that is rolled back,
  // so the code under test has to do the undoing itself. The name and condition go into the SQL as
  // they are.
  db.exec(fmt::format("CREATE TEMP TRIGGER {} {} BEGIN SELECT RAISE(ABORT, 'refused by test'); END", name, when));
}

}  // namespace

using VillageStore = StoreTest;

TEST_F(VillageStore, EmptySettlementIsAllZeros) {
  const Stock s = db.stock(kHome);
  EXPECT_EQ(s.tolvet_id, kHome);
  // A good without a row reads as 0, the same as one that has run out.
  for (const char* name : {"lumber", "stone", "hay", "wheat", "seed_grain", "seed_tree", "prompt", "fish", "coin"})
    EXPECT_EQ(s.get(name), 0) << name;
  EXPECT_EQ(s.grain, 0);
  EXPECT_EQ(s.tree, 0);
  EXPECT_EQ(s.saved_today, 0.0);
  EXPECT_EQ(s.saved_total, 0.0);
  EXPECT_TRUE(s.other.empty());

  const Json j = s;
  // The settlement id, nine goods, two planting counts and two savings figures make 14 members,
  // present even when zero.
  EXPECT_EQ(j.size(), 14u);
  // A zero saving must still be written as 0.0, so that readers do not see the type change with
  // the value.
  EXPECT_TRUE(j.at("saved_today").is_number_float());
  EXPECT_EQ(j.at("tolvet_id"), kHome);
  // Reading the stock of an empty settlement must not create rows for it.
  EXPECT_TRUE(db.stores(kHome).empty());
}

TEST_F(VillageStore, StockGathersRowsPlantingsAndSavings) {
  // A fixed clock keeps the day from changing between writing today's savings and reading them.
  clock::Override at(at_time("2025-03-01T12:00:00Z"));
  const auto today = db::today();
  // Besides ordinary goods, the list has names that clash with other members of the stock: grain
  // and tree are planting counts there, tolvet_id the settlement and saved_today a saving.
  for (auto [name, amount] : Items{{"lumber", 4},
                                   {"coin", 7},
                                   {"seed_tree", -3},
                                   {"plank", 0},
                                   {"rope", -2},
                                   {"flour", 5},
                                   {"grain", 9},
                                   {"tree", 8},
                                   {"tolvet_id", 77},
                                   {"saved_today", 66}})
    db.stock_add(kHome, name, amount);
  db.stock_add(kOther, "stone", 50);
  // Flax has no planting count in the stock, so these four plantings give grain 2 and tree 1.
  for (const char* kind : {"grain", "grain", "tree", "flax"}) db.planting_add(kHome, kind);
  db.planting_add(kOther, "grain");
  set_savings(db, kHome, today, 1.25);
  set_savings(db, kHome, "2025-02-27", 2.5);
  set_savings(db, kOther, today, 100.0);

  const Stock s = db.stock(kHome);
  EXPECT_EQ(s.lumber, 4);
  EXPECT_EQ(s.coin, 7);
  EXPECT_EQ(s.seed_tree, -3);  // a named field keeps a negative amount
  EXPECT_EQ(s.stone, 0);       // another settlement's row
  EXPECT_EQ(s.grain, 2);
  EXPECT_EQ(s.tree, 1);
  EXPECT_DOUBLE_EQ(s.saved_today, 1.25);
  // 1.25 today plus 2.5 from an earlier day; the 100 of the other settlement stays out.
  EXPECT_DOUBLE_EQ(s.saved_total, 3.75);
  // Goods without a field of their own land here, negative amounts and clashing names included,
  // while plank at 0 is left out.
  EXPECT_EQ(s.other, (Goods{{"flour", 5}, {"grain", 9}, {"rope", -2}, {"saved_today", 66}, {"tolvet_id", 77},
                            {"tree", 8}}));

  struct GetCase {
    const char* name;
    std::int64_t want;
  };
  // Looking up by name asks for the good, so "grain" gives the 9 in stock and not the 2 plantings.
  for (const auto& c : {GetCase{"lumber", 4}, GetCase{"seed_tree", -3}, GetCase{"grain", 9}, GetCase{"tree", 8},
                        GetCase{"plank", 0}, GetCase{"rope", -2}, GetCase{"wool", 0}})
    EXPECT_EQ(s.get(c.name), c.want) << c.name;

  const Json j = s;
  // In JSON a clashing name keeps the meaning of the member, so the good of that name does not
  // appear there. Of the six other goods just flour and rope are added.
  EXPECT_EQ(j.at("grain"), 2);  // the planting count, not the stock row named "grain"
  EXPECT_EQ(j.at("tree"), 1);
  EXPECT_EQ(j.at("tolvet_id"), kHome);
  EXPECT_DOUBLE_EQ(j.at("saved_today").get<double>(), 1.25);
  EXPECT_EQ(j.at("flour"), 5);
  EXPECT_EQ(j.at("rope"), -2);
  EXPECT_FALSE(j.contains("plank"));
  EXPECT_EQ(j.size(), 16u);  // 14 members, then flour and rope

  // The plain list of stores keeps a row at zero, unlike the stock, so all ten rows are here.
  EXPECT_EQ(db.stores(kHome).at("plank"), 0);
  EXPECT_EQ(db.stores(kHome).size(), 10u);
}

TEST_F(VillageStore, StockAddAddsSignedAmounts) {
  struct Case {
    std::int64_t amount;
    std::int64_t after;
  };
  // One good, amounts added in turn: a first row, a zero, a negative past zero.
  for (const auto& c : {Case{5, 5}, Case{0, 5}, Case{-7, -2}, Case{12, 10}}) {
    db.stock_add(kHome, "wool", c.amount);
    EXPECT_EQ(db.stores(kHome).at("wool"), c.after) << c.amount;
  }
  // Adding nothing to a good never held still creates its row.
  db.stock_add(kOther, "cloth", 0);
  EXPECT_EQ(db.stores(kOther), (Goods{{"cloth", 0}}));
}

TEST_F(VillageStore, PayIsAllOrNothing) {
  struct Case {
    const char* what;
    Items stock;
    Items pay;
    bool paid;
    Goods after;
  };
  // A refused payment leaves every amount as it was, while paying the exact amount leaves a row at
  // 0. Amounts for a repeated name are summed before the check: 3 + 3 = 6 is too much for 5 but
  // fits 6.
  const std::vector<Case> cases = {
      {"short of one good", {{"lumber", 5}, {"stone", 1}}, {{"lumber", 5}, {"stone", 2}}, false,
       {{"lumber", 5}, {"stone", 1}}},
      {"exactly enough", {{"lumber", 5}, {"stone", 2}}, {{"lumber", 5}, {"stone", 2}}, true,
       {{"lumber", 0}, {"stone", 0}}},
      {"nothing to pay", {{"coin", 3}}, {}, true, {{"coin", 3}}},
      {"a good named twice counts its sum", {{"lumber", 5}}, {{"lumber", 3}, {"lumber", 3}}, false, {{"lumber", 5}}},
      {"a good named twice within the stock", {{"lumber", 6}}, {{"lumber", 3}, {"lumber", 3}}, true, {{"lumber", 0}}},
      {"a good without a field", {{"plank", 4}}, {{"plank", 3}}, true, {{"plank", 1}}},
      {"a good never held", {{"coin", 1}}, {{"rope", 1}}, false, {{"coin", 1}}},
      {"planting counts are not goods", {}, {{"grain", 1}}, false, {}},
  };
  std::int64_t tolvet = 10;
  for (const auto& c : cases) {
    // A new settlement for each case, so that no stock carries over from the one before.
    ++tolvet;
    for (const auto& [name, amount] : c.stock) db.stock_add(tolvet, name, amount);
    // Each settlement has one grain planting. The last case has no grain in stock, so paying with
    // it must fail in spite of the planting.
    db.planting_add(tolvet, "grain");
    EXPECT_EQ(db.stock_pay(tolvet, c.pay), c.paid) << c.what;
    EXPECT_EQ(db.stores(tolvet), c.after) << c.what;
  }
}

TEST_F(VillageStore, PayThatFailsPartWayChangesNothing) {
  db.stock_add(kHome, "lumber", 5);
  db.stock_add(kHome, "stone", 2);
  // There is enough of both goods, so the payment passes its check and fails while writing stone.
  // The lumber must be back at 5 even if it was taken first.
  fail_on(db, "no_stone", "BEFORE UPDATE ON main.stock WHEN new.resource='stone'");
  EXPECT_THROW(db.stock_pay(kHome, {{"lumber", 5}, {"stone", 2}}), Error);
  EXPECT_EQ(db.stores(kHome), (Goods{{"lumber", 5}, {"stone", 2}}));
}

TEST_F(VillageStore, BuildingsRaiseOneLevelAtATime) {
  // A building never raised has level 0; there is no need to create it first.
  EXPECT_EQ(db.building_level(kHome, "mill"), 0);
  db.building_raise(kHome, "mill");
  EXPECT_EQ(db.building_level(kHome, "mill"), 1);
  db.building_raise(kHome, "mill");
  db.building_raise(kOther, "well");
  EXPECT_EQ(db.building_level(kHome, "mill"), 2);
  EXPECT_EQ(db.building_level(kOther, "mill"), 0);
  // A row at count 0 is written by hand, as raising a building would bring it to at least 1.
  db.run("INSERT INTO buildings(tolvet_id, kind, count) VALUES(?, 'barn', 0)", kHome);

  const auto built = db.built();
  ASSERT_EQ(built.size(), 2u);  // the barn at 0 is not built
  // The column is called count, but the record and its JSON call the value level.
  EXPECT_EQ(Json(built[0]), (Json{{"tolvet_id", kHome}, {"kind", "mill"}, {"level", 2}}));
  EXPECT_EQ(built[1].kind, "well");
  EXPECT_EQ(built[1].tolvet_id, kOther);
}

TEST_F(VillageStore, LandmarkDeliveriesAddUpAndClear) {
  db.landmark_add(kHome, "tower", "stone", 4);
  db.landmark_add(kHome, "tower", "stone", 3);
  // Deliveries of zero or less leave no trace: neither rope nor plank appears in the progress,
  // which holds 4 + 3 = 7 stone.
  db.landmark_add(kHome, "tower", "rope", 0);
  db.landmark_add(kHome, "tower", "plank", -1);
  db.landmark_add(kHome, "bridge", "lumber", 2);
  db.landmark_add(kOther, "tower", "stone", 9);
  EXPECT_EQ(db.landmark_progress(kHome, "tower"), (Goods{{"stone", 7}}));

  // Clearing is limited to one landmark of one settlement; the bridge here and the tower of the
  // other settlement keep their goods.
  db.landmark_clear(kHome, "tower");
  EXPECT_TRUE(db.landmark_progress(kHome, "tower").empty());
  EXPECT_EQ(db.landmark_progress(kHome, "bridge"), (Goods{{"lumber", 2}}));
  EXPECT_EQ(db.landmark_progress(kOther, "tower"), (Goods{{"stone", 9}}));
}

TEST_F(VillageStore, FindsKeepTheirFirstTimeAndOrder) {
  {
    clock::Override at(at_time("2025-03-01T10:00:00Z"));
    EXPECT_TRUE(db.find_add(kHome, "amber"));
  }
  {
    clock::Override at(at_time("2025-03-01T11:00:00Z"));
    EXPECT_TRUE(db.find_add(kHome, "flint"));
    EXPECT_TRUE(db.find_add(kHome, "bone"));  // same second as flint: row order decides
    EXPECT_TRUE(db.find_add(kOther, "amber"));
  }
  {
    clock::Override at(at_time("2025-03-01T12:00:00Z"));
    // Finding amber again reports false and must leave the first time alone, otherwise it would
    // move behind flint and bone in the list.
    EXPECT_FALSE(db.find_add(kHome, "amber"));
  }
  EXPECT_EQ(db.finds(kHome), (std::vector<std::string>{"amber", "flint", "bone"}));
  // The stored time is still 10:00, not the 12:00 of the second attempt.
  EXPECT_EQ(db.one<std::string>("SELECT at FROM finds WHERE tolvet_id=? AND find='amber'", kHome),
            db::format_timestamp(at_time("2025-03-01T10:00:00Z")));
  EXPECT_TRUE(db.finds(3).empty());
}

TEST_F(VillageStore, CropsGrowToTheirRipeMarkAndAreHarvested) {
  struct Case {
    const char* kind;
    std::int64_t growth_before;
    std::int64_t grown_by;
    std::int64_t growth_after;
    std::int64_t ripe;
    bool harvested;
  };
  const std::vector<Case> cases = {
      {"grain", 55, 10, 60, 60, true},      // stops at the mark, not 65
      {"grain", 0, 10, 10, 60, false},
      {"meadow", 50, 10, 60, 60, true},
      {"flax", 50, 10, 60, 80, false},      // 60 is not ripe for flax
      {"flax", 79, 10, 80, 80, true},
      {"tree", 140, 10, 140, 150, false},   // trees never grow here
  };
  for (const auto& c : cases) {
    db.planting_add(kHome, c.kind);
    // Growth is set by hand on the planting just added, so the id has to be read before anything
    // else is inserted.
    db.run("UPDATE plantings SET growth=? WHERE id=?", c.growth_before, db.last_insert_id());
  }
  db.planting_add(kOther, "grain");
  db.grow_crops(kHome, 10);

  const auto all = db.plantings();
  // Plantings of every settlement come back in the order they were added, so index i belongs to
  // case i and the last one is the other settlement's.
  ASSERT_EQ(all.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(all[i].kind, cases[i].kind);
    EXPECT_EQ(all[i].growth, cases[i].growth_after) << i;
    EXPECT_EQ(all[i].ripe, cases[i].ripe) << i;
  }
  EXPECT_EQ(all.back().growth, 0);  // another settlement does not grow
  // The tree is the sixth case, index 5. Its ripe mark of 150 is reported although growing crops
  // leaves it at 140.
  EXPECT_EQ(Json(all[5]), (Json{{"id", all[5].id}, {"tolvet_id", kHome}, {"kind", "tree"}, {"growth", 140},
                                {"ripe", 150}}));
  // The count takes in ripe and unripe plantings alike, here one of each.
  EXPECT_EQ(db.planting_count(kHome, "grain"), 2);
  EXPECT_EQ(db.planting_count(kHome, "flax"), 2);

  // The result has one entry per kind with something ripe, pairing the crop's description with the
  // number of plantings taken, not with the goods they yield.
  const auto harvest = db.harvest_ripe_crops(kHome);
  ASSERT_EQ(harvest.size(), 3u);
  const std::vector<std::pair<std::string_view, std::int64_t>> want = {{"grain", 1}, {"meadow", 1}, {"flax", 1}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(harvest[i].first.id, want[i].first);
    EXPECT_EQ(harvest[i].second, want[i].second);
  }
  // What is planted and what it gives can differ in name: a meadow yields 3 hay.
  EXPECT_EQ(harvest[1].first.good, "hay");
  EXPECT_EQ(harvest[1].first.yield, 3);
  // The unripe plantings, at 10 for grain and 60 for flax, remain in the ground and so does the
  // tree.
  EXPECT_EQ(db.planting_count(kHome, "grain"), 1);
  EXPECT_EQ(db.planting_count(kHome, "flax"), 1);
  EXPECT_EQ(db.planting_count(kHome, "tree"), 1);
  // Harvested plantings are removed, so a second harvest finds nothing.
  EXPECT_TRUE(db.harvest_ripe_crops(kHome).empty());
}

TEST_F(VillageStore, HarvestCountsEveryRipePlanting) {
  for (int i = 0; i < 3; ++i) db.planting_add(kHome, "flax");
  db.planting_add(kHome, "flax");
  // Four plantings reach 75, five short of the flax mark of 80. The second growth brings them to
  // 80 and the late one just to 5.
  db.grow_crops(kHome, 75);
  db.planting_add(kHome, "flax");  // planted after the growth: stays
  db.grow_crops(kHome, 5);
  const auto harvest = db.harvest_ripe_crops(kHome);
  ASSERT_EQ(harvest.size(), 1u);
  EXPECT_EQ(harvest[0].first.id, "flax");
  EXPECT_EQ(harvest[0].second, 4);
  EXPECT_EQ(db.planting_count(kHome, "flax"), 1);
}

TEST_F(VillageStore, HarvestThatFailsPartWayKeepsEveryPlanting) {
  for (const char* kind : {"grain", "flax"}) db.planting_add(kHome, kind);
  // Enough for both kinds: grain stops at its mark of 60 and flax reaches 80.
  db.grow_crops(kHome, 80);
  // Refuses the removal of flax alone, so the harvest fails with grain possibly removed already;
  // both plantings must still be there afterwards.
  fail_on(db, "no_flax", "BEFORE DELETE ON main.plantings WHEN old.kind='flax'");
  EXPECT_THROW(db.harvest_ripe_crops(kHome), Error);
  EXPECT_EQ(db.planting_count(kHome, "grain"), 1);
  EXPECT_EQ(db.planting_count(kHome, "flax"), 1);
}

TEST_F(VillageStore, GrowthHistoryKeepsTheNewestDays) {
  Tx tx(db);
  const auto first = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
  for (int i = 0; i < 400; ++i) {
    const std::chrono::year_month_day d{first + std::chrono::days{i}};
    // Months and days are padded with zeros so that comparing the days as text gives the order of
    // the dates.
    db.run("INSERT INTO growth_days(tolvet_id, day, data) VALUES(?,?,?)", kHome,
           fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day())),
           fmt::format("{{\"n\":{}}}", i));
  }
  // Later than every other day, so it would come first if the history ignored the settlement.
  db.run("INSERT INTO growth_days(tolvet_id, day, data) VALUES(?, '2099-01-01', '{}')", kOther);
  tx.commit();

  const auto history = db.growth_history(kHome, 365);
  ASSERT_EQ(history.size(), 365u);
  // Day 399 after 2024-01-01 (a leap year of 366 days) is 2025-02-03.
  EXPECT_EQ(history.front(), (std::pair<std::string, std::string>{"2025-02-03", "{\"n\":399}"}));
  // The rows are numbered 0 to 399; the newest 365 run from 399 down to 399 - 364 = 35.
  EXPECT_EQ(history.back().second, "{\"n\":35}");
  // Strictly falling days show both the order and that no day is listed twice.
  for (std::size_t i = 1; i < history.size(); ++i) EXPECT_GT(history[i - 1].first, history[i].first);
  EXPECT_EQ(db.growth_history(kHome, 2).size(), 2u);
  EXPECT_TRUE(db.growth_history(3, 365).empty());
}

// Needs no database, as it converts a record built in place.
TEST(VillageRecords, PantryJsonHasEveryMember) {
  const Pantry p{4, 2.5, true, {"hen", "sheep"}, 3, 12};
  // Comparing the whole object catches a member too many as well as one missing or renamed.
  EXPECT_EQ(Json(p), (Json{{"tolvet_id", 4},
                           {"rations", 2.5},
                           {"hungry", true},
                           {"animals", {"hen", "sheep"}},
                           {"turns_today", 3},
                           {"library_notes", 12}}));
  // With no animals the member is an empty array, not null, so a reader can loop over it without a
  // check.
  EXPECT_EQ(Json(Pantry{}).at("animals"), Json::array());
}
