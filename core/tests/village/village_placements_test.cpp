/*
 * Checks the reads behind village placement: what stands where, terrain zones, reserves, what
 * still needs a spot, and the builders' plans. Most tests write rows straight into the store and
 * then compare the decoded structs, and often their JSON form, with what went in. Two tests found
 * a village through the seed code instead, and the last one needs no store because it only decodes
 * requests.
 */
#include "no_rows.hpp"
#include "rpc/rpc.hpp"
#include "store/seed.hpp"
#include "store_fixture.hpp"
#include "village/placements.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::construction;
using namespace tolvet::testing;

namespace {

// The helpers insert rows with plain SQL, so a test can set up any status or position without
// passing a placement check. Each returns the new row's id, which the expectations use to tell
// rows apart and to check their order.
class PlacementsTest : public StoreTest {
 protected:
  std::int64_t place(std::int64_t town, const std::string& thing, std::optional<std::int64_t> agent, double x,
                     double z, double rot, const std::string& status) {
    // All rows share the same created_at, so a test of their order can't lean on the time and sees
    // the order of insertion.
    db.run(
        "INSERT INTO placements(tolvet_id, thing, agent_id, x, z, rot, status, created_at) VALUES(?,?,?,?,?,?,?,'t')",
        town, thing, agent, x, z, rot, status);
    return db.last_insert_id();
  }
  std::int64_t agent(std::int64_t town, const std::string& slug, bool mayor = false) {
    return db.create_agent(town, slug, "helper", "", "rehearsal", {}, mayor);
  }
  // The plans also share one created_at, so newest first has to show in the ids.
  std::int64_t plan_row(std::int64_t town, const std::string& what, const std::string& status) {
    db.run(
        "INSERT INTO plans(tolvet_id, kind, what, detail, note, by, status, waiting, created_at) "
        "VALUES(?, 'building', ?, '{\"near\":\"well\"}', 'for the hens', 'mayor', ?, NULL, '2026-03-05')",
        town, what, status);
    return db.last_insert_id();
  }
};

TEST_F(PlacementsTest, PlacementsReadBackOldestFirst) {
  const std::int64_t town = db.create_tolvet("Ashby", 0, 0);
  const std::int64_t other = db.create_tolvet("Bly", 0, 0);
  const std::int64_t ann = agent(town, "ann");
  const std::int64_t quarry = place(town, "quarry", std::nullopt, 1.5, -2, 0.25, "site");
  // This row sits between the two of Ashby, so a read that forgot to filter by settlement would
  // return three.
  place(other, "dock", std::nullopt, 0, 0, 0, "built");
  const std::int64_t cottage = place(town, "cottage", ann, 3, 4, 0, "built");

  const std::vector<Placement> got = placements(db, town);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Placement{quarry, town, "quarry", std::nullopt, 1.5, -2, 0.25, "site"}));
  EXPECT_EQ(got[1], (Placement{cottage, town, "cottage", ann, 3, 4, 0, "built"}));
  // A placement without an agent keeps the agent_id key and gives it null; the key is not left
  // out.
  EXPECT_EQ(Json(got[0]), (Json{{"id", quarry}, {"tolvet_id", town}, {"thing", "quarry"}, {"agent_id", nullptr},
                                {"x", 1.5}, {"z", -2.0}, {"rot", 0.25}, {"status", "site"}}));
  EXPECT_EQ(Json(got[1])["agent_id"], ann);
  EXPECT_EQ(placement(db, cottage), got[1]);
  // An unknown id is an error for the single read, while an unknown settlement just gives an empty
  // list.
  EXPECT_TRUE(fails_with_no_rows([&] { placement(db, 9999); }));
  EXPECT_TRUE(placements(db, 9999).empty());
}

// The store takes text in these columns, so a wrong type comes to light on reading. One bad row
// makes the whole list throw, rather than returning the good quarry without it.
TEST_F(PlacementsTest, ARowOfTheWrongShapeFailsTheWholeRead) {
  const std::int64_t town = db.create_tolvet("Ashby", 0, 0);
  place(town, "quarry", std::nullopt, 1, 2, 0, "built");
  db.run("INSERT INTO placements(tolvet_id, thing, agent_id, x, z, rot, status, created_at) "
           "VALUES(?, 'dock', 'seven', 0, 0, 0, 'built', 't')",
           town);
  EXPECT_THROW(placements(db, town), Error);
  // Clearing agent_id first leaves x as the one bad field, so the second throw must come from the
  // position.
  db.run("UPDATE placements SET agent_id=NULL, x='far' WHERE thing='dock'");
  EXPECT_THROW(placements(db, town), Error);
}

TEST_F(PlacementsTest, ZonesAndReserves) {
  const std::int64_t town = db.create_tolvet("Ashby", 0, 0);
  EXPECT_TRUE(zones(db).empty());
  db.run("INSERT INTO terrain_zones(kind, x, z, r) VALUES('the marshy shore', 1, 2, 3.5)");
  const std::vector<rpc::Zone> z = zones(db);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].kind, "the marshy shore");
  EXPECT_EQ(z[0].r, 3.5);

  EXPECT_TRUE(reserves(db, town).empty());
  db.run("INSERT INTO reserves(tolvet_id, resource, fixed, percent) VALUES(?, 'hay', 10, 0.5)", town);
  db.run("INSERT INTO reserves(tolvet_id, resource, fixed, percent) VALUES(?, 'bread', 2, 0)", town);
  const std::vector<Reserve> r = reserves(db, town);
  // Hay was stored first, yet bread comes back first: reserves are listed by resource name.
  EXPECT_EQ(r, (std::vector<Reserve>{{"bread", 2, 0}, {"hay", 10, 0.5}}));
  EXPECT_EQ(Json(r[1]), (Json{{"resource", "hay"}, {"fixed", 10}, {"percent", 0.5}}));
}

// A building is listed once for each raised copy that has no built placement, so two benches with
// one placed leave one. Cottages are listed for agents who lack one, but not for the Mayor, a
// removed agent or one whose placed flag is 0.
TEST_F(PlacementsTest, Unplaced) {
  const std::int64_t town = db.create_tolvet("Ashby", 0, 0);
  const std::int64_t mayor = agent(town, "mayor", true);
  const std::int64_t ann = agent(town, "ann");
  const std::int64_t bob = agent(town, "bob");
  const std::int64_t cy = agent(town, "cy");
  const std::int64_t dee = agent(town, "dee");
  const std::int64_t eve = agent(town, "eve");
  db.run("UPDATE agents SET removed_at='t' WHERE id=?", cy);
  // An agent made since placement waits for its own cottage to be placed: it is not listed.
  db.run("UPDATE agents SET placed=0 WHERE id=?", dee);
  place(town, "cottage", ann, 0, 0, 0, "built");
  // Two benches, one placed; a quarry on a site only; a meeting hall and seeds (an item) without spots.
  for (const char* thing : {"bench", "bench", "quarry", "meeting_hall", "grain_patch", "coppice"})
    db.building_raise(town, thing);
  db.stock_add(town, "barrel", 1);
  db.building_raise(town, "barrel");
  place(town, "bench", std::nullopt, 1, 1, 0, "built");
  // A site is not a finished placement, so the quarry still counts as unplaced.
  place(town, "quarry", std::nullopt, 2, 2, 0, "site");

  const std::vector<Unplaced> got = unplaced(db, town);
  // Buildings come first by name, then cottages in the order their agents were made. Ann has her
  // cottage and is left out; grain_patch, coppice and barrel were raised too but need no spot.
  EXPECT_EQ(got, (std::vector<Unplaced>{{"bench", std::nullopt},
                                        {"meeting_hall", std::nullopt},
                                        {"quarry", std::nullopt},
                                        {"cottage", bob},
                                        {"cottage", eve}}))
      << Json(got).dump();
  (void)mayor;
  EXPECT_EQ(Json(got.back()), (Json{{"thing", "cottage"}, {"agent_id", eve}}));
  EXPECT_EQ(Json(got.front()), (Json{{"thing", "bench"}, {"agent_id", nullptr}}));
  EXPECT_EQ(Json(got.back()).get<Unplaced>(), got.back());
  // A missing agent_id reads the same as null.
  EXPECT_EQ(Json::parse(R"({"thing":"quarry"})").get<Unplaced>(), (Unplaced{"quarry", std::nullopt}));
}

TEST_F(PlacementsTest, ANewVillageWithItsStartersHasNothingToPlace) {
  const std::int64_t town = seed::found_tolvet(db, "Orvane", "rehearsal", "rehearsal", true, 0, 0);
  EXPECT_EQ(unplaced(db, town), std::vector<Unplaced>{}) << Json(unplaced(db, town)).dump();

  // Each starter's cottage stands where the village view draws a cottage on its plot (plots 1 to 3
  // on the golden-angle spiral around the green, turned to face it); the Mayor's house has none.
  struct Want {
    const char* slug;
    double x, z, rot;
  };
  // The plots lie 16.5, 18.5 and 20.5 from the centre. The turn is atan2(-x, -z): for the first,
  // atan2(15.658, 5.203) gives 1.25, which faces the middle of the green.
  const std::vector<Want> wants = {{"typewriter", -15.658246219367172, -5.202818979521935, 1.25},
                                   {"news-watcher", 9.004906587461884, 16.16049681634465, -2.6332253071795866},
                                   {"newsmaker", 4.738690258833538, -19.944794173689438, -0.2332653071795864}};
  const std::vector<Placement> got = placements(db, town);
  // Stops the test here on a wrong count, since the loop below indexes got by the size of wants.
  ASSERT_EQ(got.size(), wants.size());
  for (std::size_t i = 0; i < wants.size(); ++i) {
    // Each placement must belong to an agent, because the optional is dereferenced unchecked. The
    // rows are expected in the same order as the starters.
    const AgentRow who = db.agent(*got[i].agent_id);
    EXPECT_EQ(who.slug, wants[i].slug);
    EXPECT_EQ(got[i].thing, "cottage");
    EXPECT_EQ(got[i].status, "built");
    EXPECT_NEAR(got[i].x, wants[i].x, 1e-9) << who.slug;
    EXPECT_NEAR(got[i].z, wants[i].z, 1e-9) << who.slug;
    EXPECT_NEAR(got[i].rot, wants[i].rot, 1e-9) << who.slug;
  }

  // A village without starters has nothing placed and nothing to place.
  const std::int64_t lone = seed::found_tolvet(db, "Harrow", "rehearsal", "rehearsal", false, 105, 0);
  EXPECT_TRUE(placements(db, lone).empty());
  EXPECT_TRUE(unplaced(db, lone).empty());
}

TEST_F(PlacementsTest, AVillageFromBeforePlacementStillListsItsCottages) {
  // The same agents as a founding makes, stored before cottages had placements.
  const std::int64_t town = db.create_tolvet("Orvane", 0, 0);
  // The Mayor is made like the others but not added to want, as the Mayor's house is not listed as
  // unplaced.
  agent(town, "mayor", true);
  std::vector<Unplaced> want;
  // The starters are added to want as they are created, which is the order unplaced lists cottages
  // in.
  for (const seed::Starter& s : seed::starters())
    want.push_back({"cottage", db.create_agent(town, s.slug, s.role, s.prompt, "rehearsal", s.tools, false)});
  EXPECT_EQ(unplaced(db, town), want) << Json(unplaced(db, town)).dump();
}

TEST_F(PlacementsTest, TheBuildersBoard) {
  const std::int64_t town = db.create_tolvet("Ashby", 0, 0);
  const std::int64_t other = db.create_tolvet("Bly", 0, 0);
  const std::int64_t old_open = plan_row(town, "quarry", "planned");
  std::vector<std::int64_t> finished;
  // Dropped and built plans alternate, and both count as finished. With eight of them and room for
  // six, finished[0] and finished[1] fall off the board, while the older open quarry plan stays.
  for (int i = 0; i < 8; ++i) finished.push_back(plan_row(town, "dock", i % 2 ? "built" : "dropped"));
  const std::int64_t approved = plan_row(town, "henhouse", "approved");
  plan_row(other, "dock", "planned");

  const std::vector<Plan> board = plans(db, town);
  std::vector<std::int64_t> ids;
  for (const Plan& p : board) ids.push_back(p.id);
  // Every open plan whatever its age, and only the six newest finished ones; newest first.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{approved, finished[7], finished[6], finished[5], finished[4],
                                            finished[3], finished[2], old_open}));
  const Plan one = plan(db, old_open);
  EXPECT_EQ(one.what, "quarry");
  EXPECT_EQ(one.detail, (Json{{"near", "well"}}));
  EXPECT_EQ(one.waiting, std::nullopt);
  // The inserted row carries no cost; the JSON form supplies the quarry's as pairs of good and
  // count.
  EXPECT_EQ(Json(one)["cost"], Json::parse(R"([["hay",12],["lumber",3]])"));
  EXPECT_EQ(Json(one)["waiting"], nullptr);
  EXPECT_TRUE(fails_with_no_rows([&] { plan(db, 9999); }));
}

TEST(ExistingSpots, Decoding) {
  struct Case {
    std::string spot;
    std::optional<std::string> error_has;  // nothing: decodes
  };
  // A spot may come as an object or as a plain array. In an object, agent_id, rot and label may be
  // left out, and the first two may also be null; thing, x and z are required, and x must be a
  // number, not text.
  for (const auto& c : std::vector<Case>{
           {R"({"thing":"bench","x":1,"z":2,"rot":0.5,"label":"by the well"})", std::nullopt},
           {R"({"thing":"bench","x":1,"z":2})", std::nullopt},
           {R"({"thing":"cottage","agent_id":null,"x":1,"z":2,"rot":null})", std::nullopt},
           {R"(["cottage",4,1,2,null])", std::nullopt},
           {R"({"thing":"bench","x":"1","z":2})", "x"},
           {R"({"thing":"bench","x":1})", "z"},
           {R"({"x":1,"z":2})", "thing"},
           {R"(7)", "struct ExistingSpot"},
       }) {
    // The spot is wrapped in a full request so that it goes through the same decoding as a real
    // call.
    const std::string request = R"({"op":"place_existing","spots":[)" + c.spot + "]}";
    try {
      rpc::decode(json::parse(request));
      EXPECT_FALSE(c.error_has) << c.spot << " decoded";
    } catch (const Error& e) {
      // Must be an ASSERT: the next line dereferences error_has, which is empty for a case that
      // should have decoded.
      ASSERT_TRUE(c.error_has) << c.spot << ": " << e.text();
      EXPECT_NE(e.text().find(*c.error_has), std::string::npos) << c.spot << ": " << e.text();
    }
  }
}

}  // namespace
