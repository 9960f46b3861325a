// The construction, placement, reserve, landscape and plan requests through the request channel,
// with the hooks the program itself installs.

#include "dispatch/hooks.hpp"
#include "dispatch/snapshot.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class ConstructionRequestsTest : public EngineHomeTest {
 protected:
  ConstructionRequestsTest() { dispatch::install_program_hooks(options.hooks); }
  void SetUp() override { here = engine().current_tolvet(); }

  void stock(const Goods& goods) {
    auto db = engine().db();
    for (const auto& [good, n] : goods) db->stock_add(here, good, n);
  }
  void raise(const std::string& thing) { engine().db()->building_raise(here, thing); }
  std::int64_t have(const std::string& good) { return engine().db()->stock(here).get(good); }
  std::int64_t count(const std::string& sql) { return *engine().db()->one<std::int64_t>(sql); }

  std::int64_t here = 0;
};

TEST_F(ConstructionRequestsTest, ContributingReportsWhatWentInAndSendsRoads) {
  Tolvet& t = engine();
  auto events = t.subscribe();

  // No project: refused, nothing changes, no event.
  stock({{"hay", 30}});
  EXPECT_EQ(refusal(t, R"({"op":"contribute_construction"})"), "there's no open project; choose one in the Shop");
  EXPECT_EQ(have("hay"), 30);
  EXPECT_TRUE(drain_types(events).empty());

  // An unplaced building pays nothing.
  call(t, R"({"op":"choose_construction","thing":"quarry"})");
  drain_types(events);
  EXPECT_EQ(refusal(t, R"({"op":"contribute_construction"})"), "place the project on the map first");
  EXPECT_EQ(have("hay"), 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM landmark_progress"), 0);
  EXPECT_TRUE(drain_types(events).empty());

  // Placed, it takes 12 hay at once (the cost is 12 hay and 3 lumber) and then waits for lumber.
  call(t, R"({"op":"place_construction","x":12,"z":0})");
  EXPECT_EQ(have("hay"), 18);
  drain_types(events);

  // Nothing payable: an empty goods value, what it waits for, and still a roads event.
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})"),
            (Json{{"finished", false}, {"added", Json::object()}, {"waiting", "waiting for 3 lumber"}}));
  EXPECT_EQ(drain_types(events), std::vector<std::string>{"roads"});

  // One step finishes it: "added" is the cost less what had gone in before (only the positive
  // differences), "waiting" is null.
  stock({{"lumber", 5}});
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})"),
            (Json{{"finished", true}, {"added", {{"lumber", 3}}}, {"waiting", nullptr}}));
  EXPECT_EQ(drain_types(events), std::vector<std::string>{"roads"});
  EXPECT_EQ(have("lumber"), 2);
  EXPECT_EQ(have("hay"), 18);
  EXPECT_EQ(t.db()->building_level(here, "quarry"), 1);
  EXPECT_EQ(dispatch::snapshot(t)["construction"], nullptr);
}

TEST_F(ConstructionRequestsTest, AFinishingStepCountsTheWholeCostWhateverTheStockPaid) {
  Tolvet& t = engine();
  call(t, R"({"op":"choose_construction","thing":"quarry"})");
  call(t, R"({"op":"place_construction","x":-12,"z":0})");
  // Before: more hay than the cost (it adds nothing now) and a coin row, which is no good.
  {
    auto db = t.db();
    db->landmark_add(here, "quarry", "hay", 14);
    db->landmark_add(here, "quarry", "coin_cover:lumber", 1);
    db->landmark_add(here, "quarry", "lumber", 1);
  }
  stock({{"hay", 8}, {"lumber", 2}});
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})"),
            (Json{{"finished", true}, {"added", {{"lumber", 2}}}, {"waiting", nullptr}}));
  EXPECT_EQ(have("hay"), 8);
  EXPECT_EQ(have("lumber"), 0);
}

TEST_F(ConstructionRequestsTest, AnUnplacedItemProceedsWithoutASite) {
  Tolvet& t = engine();
  raise("meeting_hall");
  raise("ropewalk");
  stock({{"rope", 1}});
  // The fishing net costs 6 rope and 2 plank; it goes in the stores and never gets a site.
  call(t, R"({"op":"choose_construction","thing":"fishing_net"})");
  stock({{"rope", 5}, {"plank", 3}});
  EXPECT_EQ(call(t, R"({"op":"contribute_construction"})"),
            (Json{{"finished", true}, {"added", {{"plank", 2}, {"rope", 5}}}, {"waiting", nullptr}}));
  EXPECT_EQ(have("fishing_net"), 1);
  EXPECT_EQ(have("plank"), 1);
}

TEST_F(ConstructionRequestsTest, PlacingWithoutARotationFacesTheDefaultWay) {
  Tolvet& t = engine();
  const std::int64_t ann = call(t, R"({"op":"create_agent","name":"Ann","role":"r"})")["agent_id"];
  const Json cottage = call(t, R"({"op":"place_cottage","agent_id":)" + std::to_string(ann) + R"(,"x":20,"z":10})");
  EXPECT_EQ(cottage["rot"], 0.0);
  EXPECT_EQ(cottage["agent_id"], ann);
  const Json moved = call(t, R"({"op":"relocate","placement_id":)" + std::to_string(cottage["id"].get<std::int64_t>()) +
                                 R"(,"x":-20,"z":12,"rot":1.5})");
  EXPECT_EQ(moved["rot"], 1.5);
  EXPECT_EQ(moved["x"], -20.0);
  const Json again = call(t, R"({"op":"relocate","placement_id":)" + std::to_string(cottage["id"].get<std::int64_t>()) +
                                 R"(,"x":-20,"z":12})");
  EXPECT_EQ(again["rot"], 0.0);
  call(t, R"({"op":"choose_construction","thing":"quarry"})");
  EXPECT_EQ(call(t, R"({"op":"place_construction","x":0,"z":-22})")["placement"]["rot"], 0.0);
}

TEST_F(ConstructionRequestsTest, ReservesAnswerTheRemainingListByResource) {
  Tolvet& t = engine();
  struct Case {
    const char* request;
    Json answer;
  };
  const Case cases[] = {
      {R"({"op":"set_reserve","resource":"wool","fixed":4})",
       Json::array({Json{{"resource", "wool"}, {"fixed", 4}, {"percent", 0.0}}})},
      {R"({"op":"set_reserve","resource":"bread","percent":25})",
       Json::array({Json{{"resource", "bread"}, {"fixed", 0}, {"percent", 25.0}},
                    Json{{"resource", "wool"}, {"fixed", 4}, {"percent", 0.0}}})},
      // Both absent: the reserve goes.
      {R"({"op":"set_reserve","resource":"wool"})",
       Json::array({Json{{"resource", "bread"}, {"fixed", 0}, {"percent", 25.0}}})},
      // Both at or below 0: it goes too, and an unknown one is no error.
      {R"({"op":"set_reserve","resource":"bread","fixed":-1,"percent":0})", Json::array()},
      {R"({"op":"set_reserve","resource":"nothing"})", Json::array()},
  };
  for (const Case& c : cases) EXPECT_EQ(call(t, c.request), c.answer) << c.request;
}

TEST_F(ConstructionRequestsTest, ANewLandscapeStoresARandomSeedAndSendsAgents) {
  Tolvet& t = engine();
  auto events = t.subscribe();
  EXPECT_EQ(refusal(t, R"({"op":"new_landscape","tolvet_id":999})"), "no such wendle");
  EXPECT_TRUE(drain_types(events).empty());

  const std::int64_t other = t.db()->create_tolvet("Bly", 120, 0);
  std::vector<std::int64_t> seeds;
  for (int i = 0; i < 4; ++i) {
    const Json answer = call(t, R"({"op":"new_landscape","tolvet_id":)" + std::to_string(other) + "}");
    ASSERT_EQ(answer.size(), 1u);
    const std::int64_t seed = answer["seed"];
    EXPECT_GE(seed, 1);
    EXPECT_LE(seed, 999999);
    EXPECT_EQ(drain_types(events), std::vector<std::string>{"agents"});
    seeds.push_back(seed);
    const Json snap = dispatch::snapshot(t);
    for (const Json& row : snap.at("tolvets"))
      if (row["id"] == other) {
        EXPECT_EQ(row["seed"], seed);
      }
  }
  // Four draws from a million are not all the same.
  EXPECT_FALSE(seeds[0] == seeds[1] && seeds[1] == seeds[2] && seeds[2] == seeds[3]);
}

TEST_F(ConstructionRequestsTest, TheBoardShowsOpenPlansAndTheSixNewestFinishedOnes) {
  Tolvet& t = engine();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    const Json plan = call(t, R"({"op":"plan_add","kind":"building","what":"bench","note":"n)" + std::to_string(i) + "\"}");
    ids.push_back(plan["id"]);
  }
  // Eight of them end: built or dropped by turns.
  for (int i = 0; i < 8; ++i)
    t.db()->run("UPDATE plans SET status=?, done_at='t' WHERE id=?", i % 2 ? "built" : "dropped", ids[i]);
  const Json board = call(t, R"({"op":"plans"})");
  std::vector<std::int64_t> shown;
  for (const Json& p : board) shown.push_back(p["id"]);
  EXPECT_EQ(shown, (std::vector<std::int64_t>{ids[9], ids[8], ids[7], ids[6], ids[5], ids[4], ids[3], ids[2]}));
  // Another settlement's plans are not on this board.
  const std::int64_t other = t.db()->create_tolvet("Bly", 120, 0);
  t.db()->run("INSERT INTO plans(tolvet_id, kind, what, detail, note, by, status, created_at) "
              "VALUES(?, 'building', 'bench', '{}', '', 'mayor', 'planned', 't')",
              other);
  EXPECT_EQ(call(t, R"({"op":"plans"})").size(), 8u);
}

TEST_F(ConstructionRequestsTest, APlanAddedByTheHumanAlwaysCarriesRoleAndPrompt) {
  Tolvet& t = engine();
  const Json plan = call(t, R"({"op":"plan_add","kind":"building","what":"bench"})");
  EXPECT_EQ(plan["detail"], (Json{{"prompt", ""}, {"role", ""}}));
  EXPECT_EQ(plan["by"], "you");
  EXPECT_EQ(plan["note"], "");
  EXPECT_EQ(plan["status"], "planned");
  // Only a role is given: the prompt is still there, empty.
  EXPECT_EQ(call(t, R"({"op":"plan_add","kind":"cottage","what":"Wren","role":"sings"})")["detail"],
            (Json{{"prompt", ""}, {"role", "sings"}}));
  const Json full = call(t, R"({"op":"plan_add","kind":"cottage","what":"Moss","role":"keeps bees","prompt":"p","note":"soon"})");
  EXPECT_EQ(full["detail"], (Json{{"prompt", "p"}, {"role", "keeps bees"}}));
  EXPECT_EQ(full["note"], "soon");
  EXPECT_EQ(call(t, R"({"op":"plans"})")[0]["id"], full["id"]);
}

}  // namespace
