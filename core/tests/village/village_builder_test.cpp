#include "dispatch/snapshot.hpp"
#include "engine_home.hpp"
#include "event_drain.hpp"
#include "rpc_calls.hpp"
#include "village/builder.hpp"
#include "village/construction.hpp"
#include "village/hooks.hpp"
#include "village/tick.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class BuilderTest : public EngineHomeTest {
 protected:
  BuilderTest() { village::install(options.hooks); }
  void SetUp() override { here = engine().current_tolvet(); }

  Json add(const std::string& kind, const std::string& what, const std::string& extra = "") {
    return call(engine(), fmt::format(R"({{"op":"plan_add","kind":"{}","what":"{}"{}}})", kind, what, extra));
  }
  std::string add_refused(const std::string& kind, const std::string& what, const std::string& extra = "") {
    return refusal(engine(), fmt::format(R"({{"op":"plan_add","kind":"{}","what":"{}"{}}})", kind, what, extra));
  }
  Json approve(std::int64_t id) { return call(engine(), fmt::format(R"({{"op":"plan_approve","id":{}}})", id)); }
  Json drop(std::int64_t id) { return call(engine(), fmt::format(R"({{"op":"plan_drop","id":{}}})", id)); }
  Json board() { return call(engine(), R"({"op":"plans"})"); }
  Json plan(std::int64_t id) { return builder::plan(engine(), id); }
  void stock(const Goods& goods) {
    auto db = engine().db();
    for (const auto& [good, n] : goods) db->stock_add(here, good, n);
  }
  std::int64_t count(const std::string& sql) { return *engine().db()->one<std::int64_t>(sql); }
  Json construction() { return dispatch::snapshot(engine())["construction"]; }

  std::int64_t here = 0;
};

TEST_F(BuilderTest, ABuildingPlanIsStoredTrimmedAndLowerCasedWithItsCost) {
  const Json p = add("building", "  Meeting_Hall ", R"(,"note":"  for the feast  ")");
  EXPECT_EQ(p["what"], "meeting_hall");
  EXPECT_EQ(p["kind"], "building");
  EXPECT_EQ(p["status"], "planned");
  EXPECT_EQ(p["by"], "you");
  EXPECT_EQ(p["note"], "for the feast");
  EXPECT_EQ(p["waiting"], nullptr);
  EXPECT_EQ(p["tolvet_id"], here);
  EXPECT_EQ(p["detail"], (Json{{"prompt", ""}, {"role", ""}}));
  EXPECT_EQ(p["cost"], json::parse(R"([["hay",270],["plank",12],["stone",10],["flour",6]])"));
  EXPECT_FALSE(p["created_at"].get<std::string>().empty());
  EXPECT_EQ(*engine().db()->one<std::string>("SELECT detail FROM plans WHERE id=?", p["id"].get<std::int64_t>()),
            R"({"prompt":"","role":""})");
  EXPECT_EQ(board(), Json::array({p}));
  EXPECT_EQ(dispatch::snapshot(engine())["plans"], Json::array({p}));
}

TEST_F(BuilderTest, PlansAreRefusedWithTheirSentences) {
  struct Case {
    const char* kind;
    const char* what;
    const char* extra;
    const char* refusal;
  };
  const Case cases[] = {
      {"Building", "quarry", "", "plan a building or a cottage"},
      {"house", "quarry", "", "plan a building or a cottage"},
      {"building", "Coppice", "", "there's no coppice in the catalog"},
      {"building", "village_charter", "", "there's no village_charter in the catalog"},
      {"building", " CASTLE ", "", "there's no castle in the catalog"},
      {"cottage", "!!!", R"(,"role":"baker")", "a cottage plan needs the new agent's name and a one-line role"},
      {"cottage", "Ann", R"(,"role":"   ")", "a cottage plan needs the new agent's name and a one-line role"},
      {"cottage", "Ann", "", "a cottage plan needs the new agent's name and a one-line role"},
  };
  for (const Case& c : cases) EXPECT_EQ(add_refused(c.kind, c.what, c.extra), c.refusal) << c.kind << " " << c.what;
  EXPECT_EQ(count("SELECT COUNT(*) FROM plans"), 0);
  EXPECT_EQ(refusal(engine(), R"({"op":"plan_approve","id":99})"), "no such plan");
  EXPECT_EQ(refusal(engine(), R"({"op":"plan_drop","id":99})"), "no such plan");
}

TEST_F(BuilderTest, TheBoardHoldsTwelveOpenPlansAndSixFinishedOnes) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(add("building", "bench")["id"]);
  EXPECT_EQ(add_refused("building", "bench"), "the board is full (12 plans); approve or drop some first");
  // Dropped plans no longer count.
  for (int i = 0; i < 8; ++i) drop(ids[i]);
  for (int i = 0; i < 8; ++i) ids.push_back(add("building", "bench")["id"]);
  EXPECT_EQ(add_refused("building", "bench"), "the board is full (12 plans); approve or drop some first");

  const Json shown = board();
  std::vector<std::int64_t> got;
  for (const Json& p : shown) got.push_back(p["id"]);
  // Every open plan (ids 9..20) and the six newest dropped ones (3..8), newest first.
  std::vector<std::int64_t> want;
  for (int i = 19; i >= 2; --i) want.push_back(ids[i]);
  EXPECT_EQ(got, want);
}

TEST_F(BuilderTest, ACottagePlanKeepsItsDetailAndBadDetailReadsAsEmpty) {
  const Json p = add("cottage", " Old Tom ", R"(,"role":"ferryman","prompt":"Row people across.")");
  EXPECT_EQ(p["what"], "old-tom");
  EXPECT_EQ(p["cost"], Json::array());
  EXPECT_EQ(p["detail"], (Json{{"prompt", "Row people across."}, {"role", "ferryman"}}));
  // A cottage named like a catalogue thing costs nothing either.
  EXPECT_EQ(add("cottage", "inn", R"(,"role":"host")")["cost"], Json::array());

  engine().db()->run("UPDATE plans SET detail='{not json' WHERE id=?", p["id"].get<std::int64_t>());
  EXPECT_EQ(plan(p["id"])["detail"], Json::object());
}

// What approving a building plan does at once: its construction started, or the plan waiting with
// the reason, or dropped when it never can be built.
TEST_F(BuilderTest, ApprovingABuildingStartsItWaitsOrDropsThePlan) {
  Tolvet& t = engine();
  struct Case {
    const char* what;
    const char* building_first;  // a construction chosen before the approval; "" none
    const char* standing;        // a building raised before the approval; "" none
    const char* status;
    const char* waiting;
    const char* construction;  // the construction in progress after it; "" none
  };
  const Case cases[] = {
      {"quarry", "", "", "approved", "place it in the village first", "quarry"},
      // Another construction in progress: the plan waits its turn.
      {"quarry", "carpenters_bench", "", "approved", "next, once the carpenter's bench is finished", "carpenters_bench"},
      // A refusal that may pass later keeps the plan approved with the refusal as its waiting text.
      {"dock", "", "", "approved", "the Dock comes with the Village era", ""},
      // A thing whose goods come only from buildings the village lacks is not started.
      {"lantern_post", "", "", "approved", "the Lantern Post needs a Carpenter's Bench and a Quarry", ""},
      // One that never can drops the plan, its reason kept.
      {"flour_mill", "", "flour_mill", "dropped", "the village has its Flour Mill already", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    if (*c.building_first) call(t, fmt::format(R"({{"op":"choose_construction","thing":"{}"}})", c.building_first));
    if (*c.standing) t.db()->building_raise(here, c.standing);
    const std::int64_t id = add("building", c.what)["id"];
    const Json approved = approve(id);
    EXPECT_EQ(approved["status"], c.status);
    EXPECT_EQ(approved["waiting"], c.waiting);
    const Json now = construction();
    if (*c.construction) {
      EXPECT_EQ(now["thing"], c.construction);
      EXPECT_EQ(now["plan_id"], *c.building_first ? Json(nullptr) : Json(id));
    } else {
      EXPECT_EQ(now, nullptr);
    }
    // The next case starts from a village building nothing.
    if (approved["status"] != "dropped") drop(id);
    if (construction() != nullptr) call(t, R"({"op":"abandon_construction"})");
  }
}

TEST_F(BuilderTest, ApprovingABuildingStartsItsConstructionWhichMarksThePlanBuilt) {
  Tolvet& t = engine();
  const std::int64_t id = add("building", "quarry")["id"];
  approve(id);

  // Approving again clears the waiting text and tries again: the same construction, its waiting text.
  stock({{"hay", 12}});
  call(t, R"({"op":"place_construction","x":10,"z":0})");
  EXPECT_EQ(approve(id)["waiting"], "waiting for 3 lumber");

  stock({{"lumber", 3}});
  call(t, R"({"op":"contribute_construction"})");
  const Json built = plan(id);
  EXPECT_EQ(built["status"], "built");
  EXPECT_EQ(built["waiting"], nullptr);
  EXPECT_FALSE(t.db()->one<std::string>("SELECT done_at FROM plans WHERE id=?", id).value_or("").empty());
  EXPECT_EQ(refusal(t, fmt::format(R"({{"op":"plan_approve","id":{}}})", id)), "that plan is already built");
  EXPECT_EQ(refusal(t, fmt::format(R"({{"op":"plan_drop","id":{}}})", id)), "that's already built");
}

TEST_F(BuilderTest, ThePlansWaitingTextFollowsItsSiteAtOnce) {
  Tolvet& t = engine();
  const std::int64_t id = add("building", "quarry")["id"];
  approve(id);
  stock({{"hay", 12}});

  // Placed: the board reads what the site now waits for, with no approval or turn in between,
  // and the interface is told.
  auto events = t.subscribe();
  call(t, R"({"op":"place_construction","x":10,"z":0})");
  EXPECT_EQ(plan(id)["waiting"], "waiting for 3 lumber");
  EXPECT_EQ(board()[0]["waiting"], "waiting for 3 lumber");
  EXPECT_FALSE(only<ev::Roads>(drain(events)).empty());

  // Goods taken in by the clock show at once; moving the site keeps what it waits for.
  stock({{"lumber", 1}});
  construction::advance_construction(t, here);
  EXPECT_EQ(plan(id)["waiting"], "waiting for 2 lumber");
  call(t, R"({"op":"place_construction","x":-10,"z":0})");
  EXPECT_EQ(plan(id)["waiting"], "waiting for 2 lumber");
  EXPECT_FALSE(only<ev::Roads>(drain(events)).empty());

  // Given up: the plan is back on the board with nothing to wait for.
  call(t, R"({"op":"abandon_construction"})");
  EXPECT_EQ(plan(id)["status"], "planned");
  EXPECT_EQ(plan(id)["waiting"], nullptr);
}

TEST_F(BuilderTest, ADroppedPlanIsNotApprovedAgainAndDropsQuietly) {
  Tolvet& t = engine();
  t.db()->building_raise(here, "flour_mill");
  const std::int64_t mill = add("building", "flour_mill")["id"];
  EXPECT_EQ(approve(mill)["status"], "dropped");
  EXPECT_EQ(refusal(t, fmt::format(R"({{"op":"plan_approve","id":{}}})", mill)), "that plan is already dropped");
  // Dropping a dropped plan is fine.
  EXPECT_EQ(drop(mill), Json::object());
  EXPECT_EQ(plan(mill)["waiting"], nullptr);
}

// A thing the catalogue holds back because its goods come only from buildings the village lacks is
// not started on approval: it would take the village's one construction and wait without end.
TEST_F(BuilderTest, AThingWhoseGoodsNeedMissingBuildingsWaitsForThemUnstarted) {
  Tolvet& t = engine();
  const std::int64_t post = add("building", "lantern_post")["id"];
  approve(post);  // waits, unstarted, for both
  // Another plan is not kept waiting behind it.
  const std::int64_t quarry = add("building", "quarry")["id"];
  EXPECT_EQ(approve(quarry)["waiting"], "place it in the village first");
  EXPECT_EQ(construction()["thing"], "quarry");
  drop(quarry);
  EXPECT_EQ(construction(), nullptr);

  // A stone in the stores takes the Quarry off; the bench still lacks.
  stock({{"stone", 1}});
  builder::plans_catch_up(t, here);
  EXPECT_EQ(plan(post)["waiting"], "the Lantern Post needs a Carpenter's Bench");
  EXPECT_EQ(construction(), nullptr);

  // With the bench standing the walk starts it.
  t.db()->building_raise(here, "carpenters_bench");
  builder::plans_catch_up(t, here);
  EXPECT_EQ(construction()["plan_id"], post);
  EXPECT_EQ(construction()["thing"], "lantern_post");
  EXPECT_EQ(plan(post)["waiting"], "place it in the village first");
}

TEST_F(BuilderTest, ACottagePlanMakesTheAgentWhoseCottageWaitsToBePlaced) {
  Tolvet& t = engine();
  const std::int64_t id = add("cottage", "Old Tom", R"(,"role":"ferryman","prompt":"Row people across.")")["id"];
  const Json done = approve(id);
  EXPECT_EQ(done["status"], "built");
  EXPECT_EQ(done["waiting"], nullptr);
  const std::optional<AgentRow> tom = t.db()->find_agent(here, "old-tom");
  ASSERT_TRUE(tom);
  EXPECT_EQ(tom->role, "ferryman");
  EXPECT_EQ(*t.db()->one<std::int64_t>("SELECT placed FROM agents WHERE id=?", tom->id), 0);
  // Its cottage waits for its own placing, not among what stood before placement.
  const Json unplaced = dispatch::snapshot(t)["unplaced"];
  EXPECT_EQ(std::find(unplaced.begin(), unplaced.end(), Json{{"thing", "cottage"}, {"agent_id", tom->id}}),
            unplaced.end())
      << unplaced.dump();

  // A second cottage of the same name can never be made: that plan is dropped with the reason.
  const std::int64_t again = add("cottage", "old tom", R"(,"role":"ferryman")")["id"];
  const Json dropped = approve(again);
  EXPECT_EQ(dropped["status"], "dropped");
  EXPECT_EQ(dropped["waiting"], "there is already a cottage called old-tom");
}

TEST_F(BuilderTest, DroppingThePlanOfTheConstructionInProgressAbandonsIt) {
  Tolvet& t = engine();
  const std::int64_t id = add("building", "quarry")["id"];
  approve(id);
  stock({{"hay", 5}});
  call(t, R"({"op":"place_construction","x":10,"z":0})");
  EXPECT_EQ(t.db()->stock(here).get("hay"), 0);
  EXPECT_EQ(drop(id), Json::object());
  EXPECT_EQ(construction(), nullptr);
  EXPECT_EQ(t.db()->stock(here).get("hay"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE status='site'"), 0);
  EXPECT_EQ(plan(id)["status"], "dropped");

  // Dropping a plan whose thing is being built for another reason leaves that construction alone.
  call(t, R"({"op":"choose_construction","thing":"quarry"})");
  const std::int64_t other = add("building", "quarry")["id"];
  drop(other);
  EXPECT_EQ(construction()["thing"], "quarry");
}

TEST_F(BuilderTest, CatchingUpTriesTheOldestApprovedPlanFirst) {
  Tolvet& t = engine();
  call(t, R"({"op":"choose_construction","thing":"carpenters_bench"})");
  const std::int64_t first = add("building", "quarry")["id"];
  const std::int64_t second = add("building", "flour_mill")["id"];
  approve(second);
  approve(first);
  call(t, R"({"op":"abandon_construction"})");

  builder::plans_catch_up(t, here);
  EXPECT_EQ(construction()["plan_id"], first);
  EXPECT_EQ(plan(first)["waiting"], "place it in the village first");
  EXPECT_EQ(plan(second)["waiting"], "next, once the quarry is finished");
}

TEST_F(BuilderTest, TheTickCatchesUpAfterAdvancing) {
  Tolvet& t = engine();
  call(t, R"({"op":"choose_construction","thing":"carpenters_bench"})");
  const std::int64_t id = add("building", "quarry")["id"];
  approve(id);
  call(t, R"({"op":"abandon_construction"})");
  const std::int64_t ann = t.db()->create_agent(here, "ann", "helper", "", "rehearsal", {}, false);
  village::reward_turn(t, ann, std::nullopt, 1.0);
  EXPECT_EQ(construction()["plan_id"], id);

  // A failing walk is reported and the tick goes on.
  t.db()->exec(
      "CREATE TRIGGER no_plans BEFORE UPDATE ON plans BEGIN SELECT RAISE(ABORT, 'the board is nailed shut'); END");
  ::testing::internal::CaptureStderr();
  const village::Gains gains = village::reward_turn(t, ann, std::nullopt, 1.0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("plans not caught up: "), std::string::npos) << err;
  EXPECT_NE(err.find("the board is nailed shut"), std::string::npos) << err;
  EXPECT_EQ(gains.at("hay"), 6);
}

TEST_F(BuilderTest, TheAgentsPlanningHookPinsAPlanByTheAgent) {
  Tolvet& t = engine();
  const Json detail = {{"prompt", "Bake."}, {"role", "baker"}};
  const std::int64_t id = t.hooks().plan_add(t, here, "cottage", "Bea", detail, "  we need bread ", "mayor");
  const Json p = plan(id);
  EXPECT_EQ(p["by"], "mayor");
  EXPECT_EQ(p["note"], "we need bread");
  EXPECT_EQ(p["what"], "bea");
  EXPECT_THROW(t.hooks().plan_add(t, here, "cottage", "", detail, "", "mayor"), Error);
}

}  // namespace
