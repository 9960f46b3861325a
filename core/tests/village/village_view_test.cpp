/*
 * Checks the village rules against a real store: what the assembled view reports, how stored text
 * and counters are read back, how plots and eras add up, and why a thing can't be made yet. Each
 * test writes buildings, counters or key-value text for one settlement, then reads them back
 * through the village functions and compares exact values. The store accepts buildings and values
 * unchecked, which lets tests set up states that the rules themselves would refuse. Tests looping
 * over rows either overwrite one settlement's key or create a settlement per row, so that no row
 * sees another's leftovers.
 */
#include "store_fixture.hpp"
#include "village/view.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class VillageViewTest : public StoreTest {
 protected:
  // Initialised after the base class, so the store is ready; gtest builds a new fixture for each
  // test, so no buildings carry over.
  std::int64_t town = db.create_tolvet("Orvane", 0, 0);

  void raise(std::string_view thing, int times = 1) {
    for (int i = 0; i < times; ++i) db.building_raise(town, thing);
  }
  void all_landmarks() {
    for (std::string_view l : economy::LANDMARKS) raise(l);
  }
  // Reads the store anew on each call; a `Json` taken earlier does not follow later raises.
  Json view() { return Json(village::village_state(db, town)); }
};

TEST_F(VillageViewTest, NewSettlementIsANewVillage) {
  Json v = view();
  // Compares the whole object, so a field added to the stored view must also appear in the new
  // village's state, with the same starting value.
  EXPECT_EQ(v, new_village_state(town));
  EXPECT_EQ(v["era_name"], "Tolvet");
  EXPECT_EQ(v["next_landmark"], "meeting_hall");
  EXPECT_EQ(v["plots_total"], 20);
  EXPECT_EQ(v["patch_plan"], Json::array({"grain", "grain", "grain"}));
}

TEST_F(VillageViewTest, PatchPlanKeepsOnlyCropIds) {
  struct Row {
    std::optional<std::string> stored;
    std::vector<std::string> plan;
  };
  // Unknown and empty entries drop out, the first three crops stay and grain fills the rest:
  // "flax,,meadow,wheat,flax,grain" loses the gap and wheat, then stops at flax, meadow, flax.
  // Names are matched exactly, so spaces or capitals make an entry unknown.
  const Row rows[] = {
      {std::nullopt, {"grain", "grain", "grain"}},
      {"flax,,meadow,wheat,flax,grain", {"flax", "meadow", "flax"}},
      {"meadow", {"meadow", "grain", "grain"}},
      {"", {"grain", "grain", "grain"}},
      {" flax,meadow ,FLAX", {"grain", "grain", "grain"}},
      {"flax,flax,flax,meadow", {"flax", "flax", "flax"}},
      {"meadow,", {"meadow", "grain", "grain"}},
  };
  for (const Row& row : rows) {
    // The rows share one settlement, so a row without a stored plan must delete the key or it
    // would read the previous row's.
    if (row.stored) db.kv_set(village::k("patch_plan", town), *row.stored);
    else db.kv_del(village::k("patch_plan", town));
    EXPECT_EQ(village::patch_plan(db, town), row.plan) << row.stored.value_or("(none)");
  }
}

TEST_F(VillageViewTest, FestivalIsReadFromItsStoredForm) {
  struct Row {
    std::string stored;
    Json festival;
  };
  // An unknown id or a missing bar gives null, while a known id with an unreadable or empty time
  // keeps the festival with `since` 0. Signs are accepted: "+7" reads as 7.
  const Row rows[] = {
      {"gathering|1700000000", Json{{"id", "gathering"}, {"name", "Village gathering"}, {"since", 1700000000}}},
      {"harbour_fair|-5", Json{{"id", "harbour_fair"}, {"name", "Harbour fair"}, {"since", -5}}},
      {"gathering|+7", Json{{"id", "gathering"}, {"name", "Village gathering"}, {"since", 7}}},
      {"gathering|soon", Json{{"id", "gathering"}, {"name", "Village gathering"}, {"since", 0}}},
      {"gathering|", Json{{"id", "gathering"}, {"name", "Village gathering"}, {"since", 0}}},
      {"maypole|1700000000", nullptr},
      {"Gathering|1", nullptr},
      {"gathering", nullptr},
  };
  for (const Row& row : rows) {
    db.kv_set(village::k("festival", town), row.stored);
    EXPECT_EQ(view()["festival"], row.festival) << row.stored;
  }
}

TEST_F(VillageViewTest, FlocksAndBoatsShowOnlyWhereTheyStand) {
  raise("sheepfold");
  db.counter_set(village::k("flock_queued:sheep", town), 3);
  db.counter_set(village::k("flock_progress:sheep", town), 2);
  db.counter_set(village::k("flock_auto:sheep", town), 2);
  // Hens are queued with no henhouse, and skiffs counted with none raised; both must stay out of
  // the view until their building stands.
  db.counter_set(village::k("flock_queued:hens", town), 9);
  db.counter_set(village::k("boat:rowing_skiff", town), 4);
  db.counter_set(village::k("boat:coastal_sailboat", town), 6);
  raise("coastal_sailboat");
  Json v = view();
  EXPECT_EQ(v["flocks"], Json::array({Json{{"id", "sheep"}, {"queued", 3}, {"progress", 2}, {"turns", 6}, {"auto", false}}}));
  // The number shown is the boat counter, 6, and not the one building raised. The extra
  // parentheses keep the macro from splitting at the comma inside the braces.
  EXPECT_EQ(v["boats"], (Json{{"coastal_sailboat", 6}}));

  // The auto flag is on at 1; the 2 stored earlier read as false.
  db.counter_set(village::k("flock_auto:sheep", town), 1);
  raise("henhouse");
  v = view();
  ASSERT_EQ(v["flocks"].size(), 2u);
  // Hens come first although the sheepfold was raised earlier, so the order does not follow
  // building.
  EXPECT_EQ(v["flocks"][0]["id"], "hens");
  EXPECT_EQ(v["flocks"][0]["queued"], 9);
  EXPECT_EQ(v["flocks"][1]["auto"], true);
}

TEST_F(VillageViewTest, CountersFindsAndLandmarkProgressShow) {
  // Each counter gets its name's length as value, so "coppice" holds 7 and "quarried" 8.
  for (const char* c : {"coppice", "felled", "quarry", "quarried", "dock_wait", "catches"})
    db.counter_set(village::k(c, town), static_cast<std::int64_t>(std::string_view(c).size()));
  // Counters and text share their keys: this replaces the 6 just stored, and text that is no
  // number reads as 0.
  db.kv_set(village::k("quarry", town), "lots");
  db.find_add(town, "a cowrie");
  db.find_add(town, "a limpet");
  raise("meeting_hall");
  db.landmark_add(town, "market_square", "hay", 650);
  db.landmark_add(town, "market_square", "bread", 8);
  // A good with nothing given is left out of the landmark's progress.
  db.landmark_add(town, "market_square", "cloth", 0);
  Json v = view();
  EXPECT_EQ(v["coppice"], 7);
  EXPECT_EQ(v["quarry"], 0);
  EXPECT_EQ(v["catches"], 7);
  EXPECT_EQ(v["dock_next"], dock_next(town, 7));
  EXPECT_EQ(v["finds"], Json::array({"a cowrie", "a limpet"}));
  EXPECT_EQ(v["landmarks"], (Json{{"market_square", Json{{"hay", 650}, {"bread", 8}}}}));
  EXPECT_EQ(v["era"], 2);
  EXPECT_EQ(v["next_landmark"], "market_square");
  EXPECT_EQ(v["plots_used"], 1);

  db.landmark_clear(town, "market_square");
  raise("market_square");
  v = view();
  EXPECT_EQ(v["landmarks"], Json::object());
  EXPECT_EQ(v["era"], 3);
  EXPECT_EQ(v["era_name"], "Town");
}

TEST_F(VillageViewTest, DockWaitFollowsTheCatches) {
  // Indexed by the number of catches; the settlement id is fixed at 1 because it is an input too.
  const std::int64_t first[] = {3, 3, 5, 5, 4, 4};
  for (std::int64_t c = 0; c < 6; ++c) EXPECT_EQ(dock_next(1, c), first[c]) << c;
}

TEST_F(VillageViewTest, RealmEraHasNoNextLandmark) {
  all_landmarks();
  Json v = view();
  EXPECT_EQ(v["era"], 5);
  EXPECT_EQ(v["era_name"], "Realm");
  EXPECT_TRUE(v["next_landmark"].is_null());
  // Landmarks take building plots like other buildings.
  EXPECT_EQ(v["plots_used"], 4);
}

TEST_F(VillageViewTest, LandOpensPlotsAndBuildingsTakeThem) {
  EXPECT_EQ(village::plots(db, town), (std::pair<std::int64_t, std::int64_t>{0, 20}));
  raise("footbridge");
  raise("pier_extension", 3);
  raise("marsh_garden");
  raise("quarry");
  raise("bench", 5);
  raise("barrel", 2);
  raise("meeting_hall");
  // The pair is plots used, then plots in all. The meeting hall takes one of the two used;
  // benches, barrels and pier extensions take none. The land raised adds 22 to the first 20.
  EXPECT_EQ(village::plots(db, town), (std::pair<std::int64_t, std::int64_t>{2, 20 + 6 + 12 + 4}));
}

TEST_F(VillageViewTest, HasCountsStartersAndAnythingMade) {
  EXPECT_TRUE(village::has(db, town, "grain_patch"));
  EXPECT_TRUE(village::has(db, town, "library"));
  EXPECT_FALSE(village::has(db, town, "bench"));
  // An unknown id answers false instead of failing.
  EXPECT_FALSE(village::has(db, town, "unicorn"));
  raise("bench");
  EXPECT_TRUE(village::has(db, town, "bench"));
}

TEST_F(VillageViewTest, NotYetSaysWhatStandsInTheWay) {
  struct Row {
    std::string_view thing;
    std::vector<std::pair<std::string_view, int>> built;
    std::optional<std::string> why;
  };
  // Hides the namespace's name for plain use, but `village::` below still finds the namespace,
  // since lookup before `::` ignores variables.
  const std::vector<std::pair<std::string_view, int>> village = {{"meeting_hall", 1}};
  // No reason means the thing can be made. Limits are tested on both sides: 11 benches leave room,
  // 12 do not; 19 carpenter's benches leave a plot for the mill, 20 fill the ground, yet a lantern
  // post still passes because it needs no plot.
  const Row rows[] = {
      {"quarry", {}, std::nullopt},
      {"inn", village, "the Inn comes with the Town era"},
      {"inn", {{"meeting_hall", 1}, {"market_square", 1}, {"inn", 1}}, "the village has its Inn already"},
      {"fishing_net", village, "the Fishing Net needs a Ropewalk"},
      {"bench", {}, "the Bench needs a Carpenter's Bench"},
      {"bench", {{"carpenters_bench", 1}, {"bench", 11}}, std::nullopt},
      {"bench", {{"carpenters_bench", 1}, {"bench", 12}}, "the village has 12 benchs, the most it can place"},
      {"handcart", {{"meeting_hall", 1}, {"market_square", 1}, {"carpenters_bench", 1}, {"handcart", 4}},
       "the village has 4 handcarts, the most it can place"},
      {"quarry", {{"quarry", 1}}, "the village has its Quarry already"},
      {"flour_mill", {{"carpenters_bench", 20}}, "every building plot is taken; open more ground with a marsh garden, footbridge or pier"},
      {"flour_mill", {{"carpenters_bench", 19}}, std::nullopt},
      {"flour_mill", {{"carpenters_bench", 20}, {"meeting_hall", 1}, {"market_square", 1}, {"footbridge", 1}}, std::nullopt},
      {"barrel", {{"meeting_hall", 1}, {"market_square", 1}, {"carpenters_bench", 1}, {"barrel", 50}}, std::nullopt},
      {"lantern_post", {{"carpenters_bench", 20}}, std::nullopt},
      {"castle_keep", {{"meeting_hall", 1}, {"market_square", 1}, {"lighthouse", 1}}, "the Castle Keep needs a Harbour"},
  };
  for (const Row& row : rows) {
    std::int64_t id = db.create_tolvet("t", 0, 0);
    for (const auto& [thing, n] : row.built)
      for (int i = 0; i < n; ++i) db.building_raise(id, thing);
    // The lookup result is dereferenced directly, so each row must name a thing the economy knows.
    EXPECT_EQ(village::not_yet(db, id, *economy::thing(row.thing)), row.why) << row.thing;
  }
}

}  // namespace
