/*
 * Checks the snapshot that dispatch builds from the engine, both its fixed shape and the parts
 * that follow the village's state. The first test compares exact member names and catalogue sizes
 * with two villages present; the second changes the village through requests and then reads the
 * construction back from a new snapshot.
 */
#include "dispatch/hooks.hpp"
#include "dispatch/snapshot.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// The engine with the hooks the program itself installs.
class VillageRecordsTest : public EngineHomeTest {
 protected:
  // The constructor runs before the test body, so the hooks are in options before a test here
  // first calls engine().
  VillageRecordsTest() { dispatch::install_program_hooks(options.hooks); }
};

// Comparing sets ignores the order of members but fails on a missing one as well as on an extra
// one.
std::set<std::string> keys(const Json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

TEST_F(VillageRecordsTest, TheSnapshotCarriesTheWholeCatalogueAndEveryVillage) {
  Tolvet& t = engine();
  const std::int64_t here = t.current_tolvet();
  const std::int64_t other = t.db()->create_tolvet("Bly", 10, 0);
  const Json s = dispatch::snapshot(t);

  // An ASSERT, since the first and last entries, 0 and 47, are indexed below.
  ASSERT_EQ(s["catalog"].size(), 48u);
  EXPECT_EQ(s["recipes"].size(), 8u);
  EXPECT_EQ(s["flocks"].size(), 2u);
  EXPECT_EQ(s["festivals"].size(), 2u);
  const std::set<std::string> kinds = {"starter", "building", "landmark", "item", "land", "decoration", "charter"};
  for (const Json& thing : s["catalog"]) {
    // The exact match also proves that "needs" and "coins" are present, so the null checks below
    // see a null value and not a missing member.
    EXPECT_EQ(keys(thing), (std::set<std::string>{"id", "name", "era", "kind", "cost", "does", "needs", "max", "plots",
                                                  "coins"}))
        << thing.dump();
    EXPECT_TRUE(kinds.contains(thing["kind"].get<std::string>())) << thing.dump();
  }
  // Things the village cannot build yet are there too; a starter's cost is an empty goods list.
  EXPECT_EQ(s["catalog"][0]["id"], "mayors_cottage");
  EXPECT_EQ(s["catalog"][0]["cost"], Json::array());
  EXPECT_EQ(s["catalog"][0]["needs"], nullptr);
  EXPECT_EQ(s["catalog"][0]["coins"], nullptr);
  EXPECT_EQ(s["catalog"][47]["id"], "handcart");

  ASSERT_EQ(s["villages"].size(), 2u);
  std::set<std::int64_t> ids;
  for (const Json& v : s["villages"]) {
    ids.insert(v["tolvet_id"].get<std::int64_t>());
    EXPECT_EQ(keys(v), (std::set<std::string>{"tolvet_id", "era", "era_name", "next_landmark", "plots_used",
                                              "plots_total", "coppice", "felled", "quarry", "quarried", "dock_wait",
                                              "dock_next", "catches", "flocks", "landmarks", "festival", "finds",
                                              "boats", "patch_plan"}));
    EXPECT_EQ(v["festival"], nullptr);
    EXPECT_EQ(v["era_name"], "Tolvet");
  }
  // With exactly two villages asserted above, this equality also means neither is listed twice.
  EXPECT_EQ(ids, (std::set<std::int64_t>{here, other}));
  EXPECT_EQ(s["construction"], nullptr);
}

TEST_F(VillageRecordsTest, TheConstructionAndWhatIsUnplacedComeFromTheVillage) {
  Tolvet& t = engine();
  const std::int64_t here = t.current_tolvet();
  const std::int64_t ann = call(t, R"({"op":"create_agent","name":"Ann","role":"r"})")["agent_id"];
  // Less than the quarry's 12 hay and no lumber, so the project must stay unfinished: all 3 hay go
  // in, leaving 12 - 3 = 9 hay and 3 lumber to wait for.
  t.db()->stock_add(here, "hay", 3);
  call(t, R"({"op":"choose_construction","thing":"quarry"})");
  call(t, R"({"op":"place_construction","x":12,"z":0,"rot":1})");
  const Json s = dispatch::snapshot(t);
  EXPECT_EQ(s["construction"]["thing"], "quarry");
  EXPECT_EQ(s["construction"]["progress"], (Json{{"hay", 3}}));
  EXPECT_EQ(s["construction"]["waiting"], "waiting for 9 hay, 3 lumber");
  // The site placed last is the last of the placements, and the construction must carry that same
  // record.
  EXPECT_EQ(s["construction"]["placement"], s["placements"].back());
  EXPECT_EQ(s["placements"].back()["rot"], 1.0);
  // A new agent's cottage waits for its own placing; the quarry's site is no unplaced thing.
  EXPECT_EQ(s["unplaced"], Json::array()) << ann;
}

}  // namespace
