#include "dispatch/snapshot.hpp"
#include "engine_home.hpp"
#include "no_rows.hpp"
#include "rpc_calls.hpp"
#include "village/hooks.hpp"
#include "village/spots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class SpotsTest : public EngineHomeTest {
 protected:
  SpotsTest() { village::install(options.hooks); }
  void SetUp() override {
    here = engine().current_tolvet();
    other = engine().db()->create_tolvet("Bly", 10, 0);
  }

  std::int64_t put(std::int64_t town, const std::string& thing, double x, double z, const std::string& status = "built",
                   std::optional<std::int64_t> agent = std::nullopt) {
    auto db = engine().db();
    db->run("INSERT INTO placements(tolvet_id, thing, agent_id, x, z, rot, status, created_at) "
            "VALUES(?,?,?,?,?,0,?,'t')",
            town, thing, agent, x, z, status);
    return db->last_insert_id();
  }
  void zone(const std::string& kind, double x, double z, double r) {
    engine().db()->run("INSERT INTO terrain_zones(kind, x, z, r) VALUES(?,?,?,?)", kind, x, z, r);
  }
  std::optional<std::string> problem(const std::string& thing, double x, double z,
                                     std::optional<std::int64_t> leave_out = std::nullopt) {
    return construction::placement_problem(engine(), here, thing, leave_out, x, z);
  }
  std::int64_t agent(const std::string& name) {
    return engine().create_agent(here, name, "helps", "", std::string("rehearsal"), std::nullopt);
  }
  std::int64_t flag(std::int64_t id) {
    return *engine().db()->one<std::int64_t>("SELECT placed FROM agents WHERE id=?", id);
  }
  std::int64_t count(const std::string& sql) { return *engine().db()->one<std::int64_t>(sql); }
  static bool has_roads(const std::vector<std::string>& types) {
    return std::find(types.begin(), types.end(), "roads") != types.end();
  }

  std::int64_t here = 0;
  std::int64_t other = 0;
};

// A model drawn wider than its kind's footprint takes the radius it is drawn in; the others keep
// their kind's.
TEST(Footprints, ByThingAndKind) {
  const std::pair<const char*, double> cases[] = {
      {"cottage", 3.6},      {"quarry", 3.7},          {"meeting_hall", 4.9},    {"fishing_net", 2.0},
      {"marsh_garden", 3.9}, {"bench", 1.0},           {"coppice", 2.0},         {"village_charter", 2.0},
      {"henhouse", 2.5},     {"tide_observatory", 2.5}, {"lighthouse", 4.0},     {"castle_keep", 4.0},
      {"communal_orchard", 9.8}, {"no_such_thing", 2.0}};
  for (const auto& [thing, radius] : cases) EXPECT_EQ(construction::footprint(thing), radius) << thing;
}

TEST_F(SpotsTest, EachCheckRefusesWithItsSentence) {
  zone("marshy", -30, 0, 5);
  zone("rocky", -25, 0, 3);  // nearer to some spots, but later in the table
  put(here, "cottage", 0, 20);
  put(here, "meeting_hall", 20, 0, "site");
  put(here, "mystery_box", 0, -20);
  put(other, "cottage", 30, 30);  // another settlement's never counts
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* thing;
    double x, z;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"cottage", std::nan(""), 0, "that isn't a place"},
      {"cottage", 0, inf, "that isn't a place"},
      {"cottage", 58.5, 0, "that's outside the village"},
      {"bench", 59, 0, std::nullopt},  // reaches exactly 60
      {"cottage", 0, -56.4, std::nullopt},  // reaches exactly 60
      {"cottage", 0, -56.41, "that's outside the village"},
      {"quarry", -36, 0, "the ground there is marshy"},
      {"bench", -36, 0, std::nullopt},  // touching the zone
      {"bench", -26, 0, "the ground there is marshy"},
      {"bench", -21.5, 0, "the ground there is rocky"},
      {"cottage", 7.2, 20, std::nullopt},  // touching footprints
      {"cottage", 7.19, 20, "that's too close to a cottage"},
      {"quarry", 28.61, 0, std::nullopt},  // the meeting hall and the quarry need 8.6
      {"quarry", 28.59, 0, "that's too close to the meeting hall"},
      {"bench", 0, -23, std::nullopt},
      {"bench", 0, -22.9, "that's too close to mystery_box"},
      {"cottage", 30, 30, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(problem(c.thing, c.x, c.z), c.refusal) << c.thing << " " << c.x << "," << c.z;
}

// The Mayor's house (drawn 4.4 round, on the Mayor's plot at (0, -12) while it has no placement)
// and a cottage with a merged agent's annex (6.1 round) keep their whole drawn size clear.
TEST_F(SpotsTest, TheMayorsHouseAndAnAnnexedCottageKeepTheirDrawnSizeClear) {
  Tolvet& t = engine();
  const AgentRow mayor = t.db()->mayor(here);
  EXPECT_EQ(construction::house_footprint(mayor), 4.4);
  const std::int64_t ann = agent("Ann");
  t.db()->set_merged(ann, {"bo"});
  EXPECT_EQ(construction::house_footprint(t.db()->agent(ann)), 6.1);
  const std::int64_t annex = put(here, "cottage", 30, 0, "built", ann);
  struct Case {
    const char* thing;
    double x, z;
    std::optional<std::string> refusal;
  };
  const std::string mayors = "that's too close to the Mayor's house";
  const Case cases[] = {
      // A new agent's cottage (3.6) on and around the Mayor's spot.
      {"cottage", 0, -12, mayors},
      {"cottage", 0.8, -11.5, mayors},
      {"cottage", -1.5, -12.5, mayors},
      {"cottage", 0, -19.99, mayors},
      {"cottage", 0, -20, std::nullopt},  // 4.4 + 3.6: the footprints touch
      {"cottage", 7.99, -12, mayors},
      {"cottage", 8, -12, std::nullopt},
      // A building moved onto the Mayor's spot, and things just clear of the house.
      {"quarry", 0.52, -12, mayors},
      {"quarry", -8.09, -12, mayors},
      {"quarry", -8.11, -12, std::nullopt},
      {"bench", 0, -17.39, mayors},
      {"bench", 0, -17.41, std::nullopt},
      // Around the annexed cottage: what fitted beside a plain cottage no longer does.
      {"cottage", 30, 7.2, "that's too close to a cottage"},
      {"cottage", 30, 9.69, "that's too close to a cottage"},
      {"cottage", 30, 9.7, std::nullopt},
      {"bench", 37.09, 0, "that's too close to a cottage"},
      {"bench", 37.1, 0, std::nullopt},
      {"meeting_hall", 30, -10.99, "that's too close to a cottage"},
      {"meeting_hall", 30, -11, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(problem(c.thing, c.x, c.z), c.refusal) << c.thing << " " << c.x << "," << c.z;

  // The annexed cottage takes its own size when it moves: 6.1 + 3.6 from a plain cottage.
  const std::int64_t cy = agent("Cy");
  put(here, "cottage", -30, 0, "built", cy);
  const std::string move = R"({"op":"place_cottage","agent_id":)" + std::to_string(ann);
  EXPECT_EQ(refusal(t, move + R"(,"x":-30,"z":9.69})"), "that's too close to a cottage");
  EXPECT_EQ(call(t, move + R"(,"x":-30,"z":9.7})")["id"], annex);

  // Over the request channel: a new agent's cottage and a building on the Mayor's spot are refused.
  const std::int64_t dee = call(t, R"({"op":"create_agent","name":"Dee","role":"r"})")["agent_id"];
  for (const char* at : {R"("x":0,"z":-12})", R"("x":0.8,"z":-11.5})", R"("x":-1.5,"z":-12.5})"})
    EXPECT_EQ(refusal(t, R"({"op":"place_cottage","agent_id":)" + std::to_string(dee) + "," + at), mayors) << at;
  EXPECT_EQ(refusal(t, R"({"op":"create_agent","name":"Eve","role":"r","place":{"x":0.5,"z":-12}})"), mayors);
  const std::int64_t quarry = put(here, "quarry", 20, -30, "site");
  EXPECT_EQ(refusal(t, R"({"op":"relocate","placement_id":)" + std::to_string(quarry) + R"(,"x":0.52,"z":-12})"),
            mayors);
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE agent_id=" + std::to_string(dee)), 0);

  // A Mayor's house moved to a spot of its own leaves its plot free and is kept clear where it stands.
  const std::string mayor_move = R"({"op":"place_cottage","agent_id":)" + std::to_string(mayor.id);
  call(t, mayor_move + R"(,"x":-20,"z":-30})");
  EXPECT_EQ(problem("cottage", 0, -12), std::nullopt);
  EXPECT_EQ(problem("cottage", -20, -22.01), mayors);
  EXPECT_EQ(problem("cottage", -20, -22), std::nullopt);
  // Moving it again leaves its own old spot out.
  EXPECT_EQ(call(t, mayor_move + R"(,"x":-20,"z":-31})")["z"], -31.0);
}

TEST_F(SpotsTest, PlacingACottagePlacesTheAgentAndMovingKeepsItsRow) {
  Tolvet& t = engine();
  const std::int64_t ann = agent("Ann");
  t.agent_needs_placing(ann);
  EXPECT_EQ(refusal(t, R"({"op":"say","text":"hi","agent_id":)" + std::to_string(ann) + "}"),
            "this agent's cottage hasn't been placed in the village yet; place it first");
  auto events = t.subscribe();
  const Json placed = call(t, R"({"op":"place_cottage","agent_id":)" + std::to_string(ann) + R"(,"x":10,"z":5})");
  const std::int64_t id = placed["id"];
  EXPECT_EQ(placed, (Json{{"id", id}, {"tolvet_id", here}, {"thing", "cottage"}, {"agent_id", ann}, {"x", 10.0},
                          {"z", 5.0}, {"rot", 0.0}, {"status", "built"}}));
  EXPECT_EQ(flag(ann), 1);
  EXPECT_TRUE(has_roads(drain_types(events)));
  EXPECT_TRUE(t.agent_placed(ann));

  // A second placing moves the same row; near its own old spot is fine.
  t.agent_needs_placing(ann);
  const Json moved =
      call(t, R"({"op":"place_cottage","agent_id":)" + std::to_string(ann) + R"(,"x":11,"z":5,"rot":0.5})");
  EXPECT_EQ(moved["id"], id);
  EXPECT_EQ(moved["x"], 11.0);
  EXPECT_EQ(moved["rot"], 0.5);
  EXPECT_EQ(flag(ann), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE thing='cottage'"), 1);

  const std::int64_t bo = agent("Bo");
  EXPECT_EQ(refusal(t, R"({"op":"place_cottage","agent_id":)" + std::to_string(bo) + R"(,"x":12,"z":5})"),
            "that's too close to a cottage");
  EXPECT_EQ(refusal(t, R"({"op":"place_cottage","agent_id":)" + std::to_string(bo) + R"(,"x":70,"z":0})"),
            "that's outside the village");
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements"), 1);
  EXPECT_THROW(call(t, R"({"op":"place_cottage","agent_id":9999,"x":0,"z":0})"), Error);
}

TEST_F(SpotsTest, RelocateMovesWithinItsOwnVillageOnly) {
  Tolvet& t = engine();
  const std::int64_t quarry = put(here, "quarry", 0, 0, "site");
  put(here, "bench", 10, 0);
  const std::int64_t far = put(other, "bench", 0, 0);
  const Json moved = call(t, R"({"op":"relocate","placement_id":)" + std::to_string(quarry) + R"(,"x":0.5,"z":0})");
  EXPECT_EQ(moved["x"], 0.5);
  EXPECT_EQ(moved["status"], "site");
  EXPECT_EQ(refusal(t, R"({"op":"relocate","placement_id":)" + std::to_string(quarry) + R"(,"x":7,"z":0})"),
            "that's too close to the bench");
  EXPECT_EQ(refusal(t, R"({"op":"relocate","placement_id":)" + std::to_string(far) + R"(,"x":5,"z":5})"),
            "that isn't in this village");
  EXPECT_TRUE(fails_with_no_rows([&] { call(t, R"({"op":"relocate","placement_id":9999,"x":5,"z":5})"); }));
  EXPECT_EQ(*t.db()->one<double>("SELECT x FROM placements WHERE id=?", quarry), 0.5);
}

TEST_F(SpotsTest, OnlyWhatStoodBeforePlacementIsListedAsUnplaced) {
  Tolvet& t = engine();
  // An agent made without a spot waits for its own cottage to be placed: it is not part of an
  // existing village to restore.
  const std::int64_t ann = call(t, R"({"op":"create_agent","name":"Ann","role":"r"})")["agent_id"];
  const std::int64_t bo = agent("Bo");  // flag set, but no cottage: from before placement
  EXPECT_EQ(flag(ann), 0);
  EXPECT_FALSE(t.agent_placed(ann));
  EXPECT_EQ(dispatch::snapshot(t)["unplaced"], (Json::array({Json{{"thing", "cottage"}, {"agent_id", bo}}})));
  const std::string spot = R"({"thing":"cottage","agent_id":)" + std::to_string(ann) + R"(,"x":-10,"z":-20})";
  EXPECT_EQ(refusal(t, R"({"op":"place_existing","spots":[)" + spot + "]}"), "there's no unplaced cottage to put there");
  EXPECT_EQ(call(t, R"({"op":"place_existing","auto":true,"spots":[)" + spot + "]}"), (Json{{"placed", 0}}));

  // Its cottage is placed with its own request, and the agent may take turns from then on.
  call(t, R"({"op":"place_cottage","agent_id":)" + std::to_string(ann) + R"(,"x":-10,"z":-20})");
  EXPECT_EQ(flag(ann), 1);
  EXPECT_TRUE(t.agent_placed(ann));
  EXPECT_EQ(call(t, R"({"op":"say","text":"hi","agent_id":)" + std::to_string(ann) + "}"), (Json{{"agent_id", ann}}));

  // The view's automatic spots put the older agent's cottage down.
  const std::string bos = R"({"thing":"cottage","agent_id":)" + std::to_string(bo) + R"(,"x":20,"z":-20})";
  EXPECT_EQ(call(t, R"({"op":"place_existing","auto":true,"spots":[)" + bos + "]}"), (Json{{"placed", 1}}));
  EXPECT_EQ(dispatch::snapshot(t)["unplaced"], Json::array());
}

TEST_F(SpotsTest, PlacedFlagAnswers) {
  Tolvet& t = engine();
  const std::int64_t ann = agent("Ann");
  EXPECT_TRUE(t.agent_placed(9999));  // unknown agents are never held back
  t.agent_needs_placing(ann);
  EXPECT_FALSE(t.agent_placed(ann));
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements"), 0);
  // A cottage that stands counts even when the flag was cleared after it.
  put(here, "cottage", 5, 5, "built", ann);
  EXPECT_TRUE(t.agent_placed(ann));
}

TEST_F(SpotsTest, PlaceExistingWithoutAutoChecksEverySpotAndStopsAtTheFirstRefusal) {
  Tolvet& t = engine();
  {
    auto db = t.db();
    db->building_raise(here, "bench");
    db->building_raise(here, "bench");
    db->building_raise(here, "quarry");
  }
  auto events = t.subscribe();
  // Three spots: the second fits nothing, so the first stands and the call fails without an event.
  EXPECT_EQ(refusal(t, R"({"op":"place_existing","spots":[{"thing":"bench","x":1,"z":1},)"
                       R"({"thing":"flour_mill","x":20,"z":0},{"thing":"quarry","x":30,"z":0}]})"),
            "there's no unplaced flour_mill to put there");
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE thing='bench' AND status='built'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE thing='quarry'"), 0);
  EXPECT_FALSE(has_roads(drain_types(events)));

  EXPECT_EQ(refusal(t, R"({"op":"place_existing","spots":[{"thing":"bench","x":1.5,"z":1}]})"),
            "that's too close to the bench");
  // A cottage spot without an agent fits no cottage.
  EXPECT_EQ(refusal(t, R"({"op":"place_existing","spots":[{"thing":"cottage","x":20,"z":20}]})"),
            "there's no unplaced cottage to put there");
  // The list runs out: one bench left, the second bench spot fails.
  EXPECT_EQ(refusal(t, R"({"op":"place_existing","spots":[{"thing":"bench","x":-5,"z":0,"rot":2},)"
                       R"({"thing":"bench","x":-10,"z":0}]})"),
            "there's no unplaced bench to put there");
  EXPECT_EQ(*t.db()->one<double>("SELECT rot FROM placements WHERE x=-5"), 2.0);
  EXPECT_EQ(call(t, R"({"op":"place_existing","spots":[]})"), (Json{{"placed", 0}}));
  EXPECT_EQ(call(t, R"({"op":"place_existing","spots":[{"thing":"quarry","x":30,"z":0}]})"), (Json{{"placed", 1}}));
  EXPECT_TRUE(has_roads(drain_types(events)));
}

TEST_F(SpotsTest, PlaceExistingWithAutoSkipsWhatItCannotPlaceAndIgnoresFootprints) {
  Tolvet& t = engine();
  zone("marshy", 0, 0, 10);
  {
    auto db = t.db();
    for (int i = 0; i < 3; ++i) db->building_raise(here, "bench");
  }
  put(here, "bench", 20, 20);  // one of the three stands already
  auto events = t.subscribe();
  const Json answer = call(t, R"({"op":"place_existing","auto":true,"spots":[)"
                              R"({"thing":"bench","x":61,"z":0},{"thing":"flour_mill","x":0,"z":0},)"
                              R"({"thing":"bench","x":0,"z":0},{"thing":"bench","x":20.5,"z":20},)"
                              R"({"thing":"bench","x":30,"z":0}]})");
  // Outside the radius is skipped; in the zone and on top of the standing bench are put down.
  EXPECT_EQ(answer, (Json{{"placed", 2}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE thing='bench' AND status='built'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE x=30"), 0);
  EXPECT_TRUE(has_roads(drain_types(events)));
  EXPECT_EQ(call(t, R"({"op":"place_existing","auto":true,"spots":[{"thing":"bench","x":1,"z":1}]})"),
            (Json{{"placed", 0}}));
  EXPECT_FALSE(has_roads(drain_types(events)));
}

TEST_F(SpotsTest, TerrainZonesAreReplacedAllOrNothing) {
  Tolvet& t = engine();
  auto events = t.subscribe();
  EXPECT_EQ(call(t, R"({"op":"set_terrain_zones","zones":[{"kind":"marshy","x":1,"z":2,"r":3},)"
                    R"({"kind":"rocky","x":-1,"z":-2,"r":4}]})"),
            Json::object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM terrain_zones"), 2);
  EXPECT_EQ(problem("bench", 1, 2), "the ground there is marshy");
  call(t, R"({"op":"set_terrain_zones","zones":[{"kind":"sandy","x":40,"z":0,"r":1}]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM terrain_zones"), 1);
  EXPECT_EQ(problem("bench", 1, 2), std::nullopt);
  EXPECT_TRUE(drain_types(events).empty());

  // A zone the store cannot hold fails the whole replacement: the old zones stay.
  EXPECT_THROW(construction::set_terrain_zones(t, {rpc::Zone{"boggy", 0, 0, 1}, rpc::Zone{"bad", 0, 0, std::nan("")}}),
               Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM terrain_zones WHERE kind='sandy'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM terrain_zones"), 1);

  call(t, R"({"op":"set_terrain_zones","zones":[]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM terrain_zones"), 0);
  EXPECT_THROW(call(t, R"({"op":"set_terrain_zones","zones":[{"kind":"x","x":1,"z":2}]})"), Error);
}

}  // namespace
