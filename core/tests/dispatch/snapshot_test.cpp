#include "dispatch/snapshot.hpp"

#include "dispatch/rpc.hpp"

#include "engine/village_reads.hpp"
#include "pricing/prices.hpp"
#include "store/time.hpp"
#include "store/village_tables.hpp"
#include "temp_home.hpp"
#include "village/hooks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class SnapshotTest : public HomeTest {
 protected:
  SnapshotTest()
      : no_anthropic_("ANTHROPIC_API_KEY", std::nullopt),
        no_openai_("OPENAI_API_KEY", std::nullopt),
        no_model_("TOLVET_STARTER_MODEL", std::nullopt),
        no_starters_("TOLVET_STARTERS", std::nullopt) {}

  ~SnapshotTest() override {
    if (engine_) engine_->shutdown();
  }

  // The engine on the temporary home; the first settlement "Orvane" with its Mayor is founded.
  Tolvet& open(EngineOptions o = {}) {
    o.start_clock = false;
    engine_ = Tolvet::open(Paths::resolve(), std::move(o));
    return *engine_;
  }

  std::int64_t count(const std::string& sql) { return *engine_->db()->one<std::int64_t>(sql); }

 private:
  ScopedEnv no_anthropic_, no_openai_, no_model_, no_starters_;
  std::optional<Tolvet> engine_;
};

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST_F(SnapshotTest, EveryMemberOfTheDocumentAndOfAnAgent) {
  Tolvet& t = open();
  const std::int64_t mayor = t.db()->agents(false).at(0).id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE agent_id=" + std::to_string(mayor) + " AND ended_at IS NULL"),
            0);

  Json s = dispatch::snapshot(t);

  // The whole document, member by member in the order the record declares them, and nothing more; the
  // answer lists them by name.
  const std::vector<std::string> members = {
      "tolvets",      "current_tolvet", "agents",   "empty_plots",         "petitions",      "settings",
      "today",        "budget",         "halted",   "stopped",             "busy",           "last_call",
      "roads",        "routes",         "pantry",   "stock",               "coins_pending",  "construction",
      "placements",   "reserves",       "construction_shared", "recovered_from", "unplaced",  "paused_work",
      "paused_count", "catalog",        "recipes",  "flocks",              "festivals",      "materials",
      "prices",       "app_version",    "eras",     "villages",            "built",          "connectors",
      "carts",        "plantings",      "models",   "library_count",       "plans"};
  EXPECT_EQ(members.size(), 41u);
  EXPECT_EQ(keys(s), sorted(members));
  EXPECT_FALSE(s.contains("kept_from_runs"));
  ASSERT_EQ(s["agents"].size(), 1u);
  const Json& a = s["agents"][0];
  EXPECT_EQ(keys(a), sorted({"id", "tolvet_id", "slug", "role", "prompt", "model", "temperature", "effort", "tools",
                             "plot", "is_mayor", "created_at", "removed_at", "merged", "state", "state_label",
                             "activity", "spend", "connected", "own_keys", "session_id", "placed"}));
  EXPECT_EQ(a["id"], mayor);
  EXPECT_EQ(a["removed_at"], nullptr);
  EXPECT_EQ(a["is_mayor"], true);
  EXPECT_EQ(a["placed"], true);
  EXPECT_EQ(a["model"], "rehearsal");
  EXPECT_EQ(a["connected"], true);
  EXPECT_EQ(a["own_keys"], Json::array());
  EXPECT_EQ(a["spend"], (Json{{"calls", 0}, {"tokens", 0}, {"cost", 0.0}}));
  const auto [state, label] = std::pair{a["state"].get<std::string>(), a["state_label"].get<std::string>()};
  EXPECT_EQ(label, std::string(AgentState::from_name(state).label()));
  // The snapshot opened the Mayor's session.
  EXPECT_EQ(a["session_id"], t.db()->current_session(mayor));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE agent_id=" + std::to_string(mayor)), 1);

  const auto towns = t.db()->tolvets();
  ASSERT_EQ(towns.size(), 1u);
  EXPECT_EQ(s["current_tolvet"], towns[0].id);
  EXPECT_EQ(s["tolvets"], Json::array({Json(towns[0])}));
  EXPECT_EQ(s["stock"], Json::array({Json(t.db()->stock(towns[0].id))}));
  EXPECT_EQ(s["villages"], Json::array({new_village_state(towns[0].id)}));
  EXPECT_EQ(s["pantry"][0]["tolvet_id"], towns[0].id);
  EXPECT_EQ(s["settings"]["settings_path"], t.paths().settings.string());
  EXPECT_EQ(s["settings"]["default_model"], "rehearsal");
  EXPECT_EQ(s["last_call"], nullptr);
  EXPECT_EQ(s["construction"], nullptr);
  EXPECT_EQ(s["construction_shared"], nullptr);
  EXPECT_EQ(s["recovered_from"], nullptr);
  EXPECT_EQ(s["halted"], false);
  EXPECT_EQ(s["stopped"], false);
  EXPECT_EQ(s["busy"], 0);
  EXPECT_EQ(s["app_version"], "0.2.8");
  EXPECT_EQ(s["eras"], (Json{"Tolvet", "Village", "Town", "Port", "Realm"}));
  EXPECT_EQ(s["paused_count"], 0);
  for (const char* empty : {"catalog", "recipes", "flocks", "festivals", "placements", "reserves", "unplaced",
                            "plans", "connectors", "carts", "plantings", "built", "roads", "routes", "petitions",
                            "paused_work", "coins_pending", "empty_plots"})
    EXPECT_EQ(s[empty], Json::array()) << empty;

  ASSERT_EQ(s["materials"].size(), village::GOODS.size());
  EXPECT_EQ(s["materials"][0], (Json{"hay", "hay"}));
  EXPECT_EQ(s["materials"][1], (Json{"lumber", "logs"}));
  EXPECT_EQ(s["materials"][16], (Json{"smoked_fish", "smoked fish"}));
  ASSERT_EQ(s["prices"].size(), 15u);
  const auto day = prices::today();
  for (std::size_t i = 0; i < prices::MARKET.size(); ++i) {
    const auto id = std::string(prices::MARKET[i].id);
    EXPECT_EQ(s["prices"][i], (Json{id, *prices::price(id, day), *prices::price(id, day - 1)})) << id;
  }
  EXPECT_EQ(s["prices"][0][0], "hay");
  EXPECT_EQ(s["prices"][14][0], "bread");
  EXPECT_EQ(s["models"].size(), pricing::known_models(t.settings().prices).size());

  // Members in ascending byte order of their names, at every depth.
  const std::string text = json::dump(s);
  EXPECT_LT(text.find("\"agents\""), text.find("\"app_version\""));
  EXPECT_LT(text.find("\"tolvets\""), text.find("\"unplaced\""));
  EXPECT_LT(text.find("\"activity\""), text.find("\"created_at\""));
  EXPECT_EQ(text.rfind("{\"agents\":[{\"activity\":", 0), 0u);
}

TEST_F(SnapshotTest, AgentsInSettlementAndPlotOrderWithTheirKeysAndConnections) {
  Tolvet& t = open();
  const std::int64_t orvane = t.current_tolvet();
  std::int64_t second = 0;
  std::vector<std::int64_t> ids;
  {
    auto g = t.db();
    second = g->create_tolvet("Brill", 40, 0);
    ids.push_back(g->create_agent(second, "far", "r", "p", "ollama:qwen", {}, false));
    ids.push_back(g->create_agent(orvane, "gpt-own", "r", "p", "gpt-5", {}, false));
    ids.push_back(g->create_agent(orvane, "claude-nokey", "r", "p", "claude-sonnet-5-5", {}, false));
    ids.push_back(g->create_agent(orvane, "both-keys", "r", "p", "claude-haiku-5-5", {}, false));
  }
  t.set_agent_key(ids[1], "openai", Secret("sk-own-openai"));
  t.set_agent_key(ids[3], "anthropic", Secret("sk-ant-own"));
  t.set_agent_key(ids[3], "openai", Secret("sk-own-2"));

  Json s = dispatch::snapshot(t);
  struct Row {
    std::string slug;
    std::int64_t tolvet;
    bool connected;
    Json own_keys;
  };
  const std::vector<Row> want = {
      {"mayor", orvane, true, Json::array()},
      {"gpt-own", orvane, true, Json{"openai"}},
      {"claude-nokey", orvane, false, Json::array()},
      {"both-keys", orvane, true, Json{"anthropic", "openai"}},
      {"far", second, true, Json::array()},
  };
  ASSERT_EQ(s["agents"].size(), want.size());
  std::int64_t last_plot = -1;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Json& a = s["agents"][i];
    EXPECT_EQ(a["slug"], want[i].slug) << i;
    EXPECT_EQ(a["tolvet_id"], want[i].tolvet) << want[i].slug;
    EXPECT_EQ(a["connected"], want[i].connected) << want[i].slug;
    EXPECT_EQ(a["own_keys"], want[i].own_keys) << want[i].slug;
    if (a["tolvet_id"] == orvane) {
      EXPECT_GT(a["plot"].get<std::int64_t>(), last_plot) << want[i].slug;
      last_plot = a["plot"];
    }
  }
  // No key text anywhere in the document.
  const std::string text = json::dump(s);
  for (const char* secret : {"sk-own-openai", "sk-ant-own", "sk-own-2"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Two settlements: a pantry, a stock and a village each, in settlement order.
  ASSERT_EQ(s["villages"].size(), 2u);
  EXPECT_EQ(s["villages"][1]["tolvet_id"], second);
  EXPECT_EQ(s["stock"][1]["tolvet_id"], second);
  EXPECT_EQ(s["pantry"][1]["tolvet_id"], second);
}

TEST(SnapshotEmptyPlots, LeftPlotsWithoutTakenOnesSortedOnce) {
  auto view = [](std::int64_t tolvet, std::int64_t plot) {
    dispatch::AgentView v;
    v.row.tolvet_id = tolvet;
    v.row.plot = plot;
    return v;
  };
  using Plots = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char* what;
    Plots left;
    std::vector<dispatch::AgentView> present;
    Plots want;
  };
  const std::vector<Case> cases = {
      {"nothing left", {}, {view(1, 0)}, {}},
      {"two removed agents of one plot give one pair", {{1, 3}, {1, 3}}, {view(1, 0)}, {{1, 3}}},
      {"a plot a present agent holds gives none", {{1, 2}, {1, 3}}, {view(1, 2)}, {{1, 3}}},
      {"the same plot number in another settlement stays", {{2, 2}}, {view(1, 2)}, {{2, 2}}},
      {"ascending by settlement, then plot", {{2, 1}, {1, 5}, {1, 4}, {2, 0}, {1, 5}}, {}, {{1, 4}, {1, 5}, {2, 0}, {2, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch::empty_plots(c.left, c.present), c.want) << c.what;
}

TEST_F(SnapshotTest, RemovedAgentsLeaveEmptyPlots) {
  Tolvet& t = open();
  const std::int64_t town = t.current_tolvet();
  std::int64_t a = 0, b = 0;
  {
    auto g = t.db();
    a = g->create_agent(town, "ann", "r", "p", "rehearsal", {}, false);
    b = g->create_agent(town, "bob", "r", "p", "rehearsal", {}, false);
    const auto c = g->create_agent(town, "cid", "r", "p", "rehearsal", {}, false);
    g->remove_agent(a);
    g->remove_agent(b);
    // A third removed agent on bob's plot, and a present one on ann's.
    g->run("UPDATE agents SET plot=(SELECT plot FROM agents WHERE id=?) WHERE id=?", b, c);
    g->remove_agent(c);
    g->create_agent(town, "dot", "r", "p", "rehearsal", {}, false);
  }
  const auto ann_plot = t.db()->agent(a).plot;
  const auto bob_plot = t.db()->agent(b).plot;
  const auto dot = t.db()->find_agent(town, "dot");
  ASSERT_TRUE(dot);
  ASSERT_EQ(dot->plot, ann_plot);

  Json s = dispatch::snapshot(t);
  EXPECT_EQ(s["empty_plots"], Json::array({Json{town, bob_plot}}));
  for (const Json& agent : s["agents"]) EXPECT_NE(agent["slug"], "bob");
}

TEST_F(SnapshotTest, GrowthRowOfTheDayIsWrittenOnceAndHoldsTheLaterData) {
  Tolvet& t = open();
  const std::int64_t town = t.current_tolvet();
  const std::string today = db::today();
  std::int64_t other = 0;
  {
    auto g = t.db();
    other = g->create_tolvet("Brill", 40, 0);
    g->create_agent(town, "ann", "r", "p", "rehearsal", {}, false);
    g->run("INSERT INTO roads(a, b, uses) VALUES(?, ?, 7)", town, other);
    g->set_road_level(town, other, 2);
    g->run("INSERT INTO roads(a, b, uses) VALUES(?, ?, 1)", other, other + 1);
    g->set_road_level(other, other + 1, 3);
    for (const auto& [good, n] : std::vector<std::pair<const char*, int>>{
             {"hay", 3}, {"wheat", 4}, {"lumber", 5}, {"stone", 6}, {"prompt", 7}, {"flour", 9}})
      g->stock_add(town, good, n);
    g->planting_add(town, "grain");
    g->planting_add(town, "grain");
    g->planting_add(town, "tree");
    g->building_raise(town, "quarry");
    g->building_raise(town, "bench");
    g->building_raise(town, "bench");
    g->building_raise(other, "inn");
    g->count_day(town, today, {{"turns", 2}, {"prompts", 1}, {"calls", 3}, {"tokens", 400}});
  }

  dispatch::snapshot(t);
  auto growth = t.db()->growth_history(town, 10);
  ASSERT_EQ(growth.size(), 1u);
  EXPECT_EQ(growth[0].first, today);
  EXPECT_EQ(growth[0].second,
            "{\"buildings\":3,\"cottages\":2,\"day\":{\"calls\":3,\"prompts\":1,\"tokens\":400,\"turns\":2},"
            "\"grain\":2,\"hay\":3,\"logs\":5,\"prompts\":7,\"road_levels\":2,\"roads\":1,\"stone\":6,\"trees\":1,"
            "\"wheat\":4}");
  auto far = t.db()->growth_history(other, 10);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].second,
            "{\"buildings\":1,\"cottages\":0,\"day\":{\"calls\":0,\"prompts\":0,\"tokens\":0,\"turns\":0},"
            "\"grain\":0,\"hay\":0,\"logs\":0,\"prompts\":0,\"road_levels\":5,\"roads\":2,\"stone\":0,\"trees\":0,"
            "\"wheat\":0}");

  t.db()->stock_add(town, "hay", 10);
  dispatch::snapshot(t);
  growth = t.db()->growth_history(town, 10);
  ASSERT_EQ(growth.size(), 1u);
  EXPECT_NE(growth[0].second.find("\"hay\":13,"), std::string::npos) << growth[0].second;
  EXPECT_EQ(count("SELECT COUNT(*) FROM growth_days"), 2);
}

// Growth's "Prompts sent" counts every message of the human: those to the Mayor (which alone earn
// the prompt in the stores) and those to any other agent.
TEST_F(SnapshotTest, GrowthCountsEveryMessageOfTheHumanAmongThePromptsSent) {
  EngineOptions o;
  village::install(o.hooks);
  Tolvet& t = open(std::move(o));
  const std::int64_t town = t.current_tolvet();
  const std::int64_t bob = t.create_agent(town, "Bob", "helps", "", std::string("rehearsal"), std::nullopt);
  t.say_with(bob, "hello", {});
  t.say_with(std::nullopt, "@bob and again", {});
  t.say_with(std::nullopt, "hello mayor", {});
  dispatch::snapshot(t);
  const auto growth = t.db()->growth_history(town, 1);
  ASSERT_EQ(growth.size(), 1u);
  const Json row = Json::parse(growth[0].second);
  EXPECT_EQ(row["prompts"], 3) << growth[0].second;
  EXPECT_EQ(row["day"]["prompts"], 3) << growth[0].second;
  EXPECT_EQ(t.db()->stock(town).prompt, 1);
}

TEST_F(SnapshotTest, WithoutAnySettlementTheListsAreEmptyAndNoGrowthIsWritten) {
  Tolvet& t = open();
  t.db()->exec(
      "PRAGMA foreign_keys=OFF; DELETE FROM agents; DELETE FROM tolvets; DELETE FROM kv WHERE key='current_tolvet'; "
      "PRAGMA foreign_keys=ON;");
  Json s = dispatch::snapshot(t);
  for (const char* member : {"tolvets", "agents", "pantry", "stock", "villages"})
    EXPECT_EQ(s[member], Json::array()) << member;
  EXPECT_EQ(count("SELECT COUNT(*) FROM growth_days"), 0);
}

TEST_F(SnapshotTest, DeliversCartsAndSettlesCoinsBeforeReadingThem) {
  EngineOptions o;
  std::vector<std::string> steps;
  // Delivery as the village does it: arrived carts are marked delivered.
  o.hooks.village.deliver_carts = [&](const Tolvet& t) -> std::uint64_t {
    steps.push_back("deliver");
    auto g = t.db();
    g->run("UPDATE carts SET delivered=1 WHERE delivered=0 AND arrives_at <= ?",
           std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count());
    return static_cast<std::uint64_t>(g->changes());
  };
  o.hooks.village.pantry = [&](const Tolvet&, std::int64_t id) {
    steps.push_back("pantry " + std::to_string(id));
    Pantry p;
    p.tolvet_id = id;
    p.rations = 2.5;
    p.animals = {"hens"};
    return p;
  };
  Tolvet& t = open(std::move(o));
  const std::int64_t town = t.current_tolvet();
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
  std::int64_t later = 0, sooner = 0;
  {
    auto g = t.db();
    g->cart_add(town, town + 1, "{\"hay\":2}", now_ms - 5000, now_ms - 1000);
    later = g->cart_add(town, town + 1, "{\"stone\":1}", now_ms, now_ms + 3600000);
    sooner = g->cart_add(town, town + 1, "{\"wheat\":1}", now_ms, now_ms + 60000);
    const std::string past = db::format_timestamp(clock::now() - std::chrono::hours(1));
    const std::string future = db::format_timestamp(clock::now() + std::chrono::hours(1));
    for (const auto& [turn, final_by] : std::vector<std::pair<int, std::string>>{{1, past}, {2, future}})
      g->run("INSERT INTO coin_awards(tolvet_id, task_id, turn_id, coins, basis, status, saved, created_at, final_by) "
             "VALUES(?, 1, ?, 5, 'estimate', 'pending', 0.05, ?, ?)",
             town, turn, past, final_by);
  }

  Json s = dispatch::snapshot(t);
  EXPECT_EQ(steps, (std::vector<std::string>{"deliver", "pantry " + std::to_string(town)}));
  ASSERT_EQ(s["carts"].size(), 2u);
  EXPECT_EQ(s["carts"][0]["id"], sooner);
  EXPECT_EQ(s["carts"][1]["id"], later);
  EXPECT_EQ(s["carts"][0]["goods"], (Json{{"wheat", 1}}));
  ASSERT_EQ(s["coins_pending"].size(), 1u);
  EXPECT_EQ(s["coins_pending"][0]["turn_id"], 2);
  EXPECT_EQ(t.db()->coin_award(1).status, "final");
  EXPECT_EQ(s["pantry"], Json::array({Json{{"tolvet_id", town},
                                           {"rations", 2.5},
                                           {"hungry", false},
                                           {"animals", {"hens"}},
                                           {"turns_today", 0},
                                           {"library_notes", 0}}}));
}

TEST_F(SnapshotTest, StoreAndVillageReadsOfTheDocument) {
  EngineOptions o;
  o.hooks.village.construction = [](const Tolvet&, std::int64_t id) { return Json{{"thing", "quarry"}, {"of", id}}; };
  o.hooks.village.placements = [](const Tolvet&, std::int64_t id) { return Json::array({Json{{"id", id}}}); };
  o.hooks.village.reserves = [](const Tolvet&, std::int64_t) { return Json::array({Json{{"resource", "hay"}}}); };
  o.hooks.village.unplaced = [](const Tolvet&, std::int64_t) { return Json::array({Json{{"thing", "bench"}}}); };
  o.hooks.village.shared_construction = [](const Tolvet&, std::int64_t) { return std::optional<std::string>("quarry"); };
  o.hooks.village.plans = [](const Tolvet&, std::int64_t id) { return Json::array({Json{{"tolvet_id", id}}}); };
  o.hooks.village.things = [] { return Json::array({Json{{"id", "bench"}}}); };
  o.hooks.connector_view = [](const Tolvet&, const std::string& name, const std::string& base) {
    return Json{{"name", name}, {"base_url", base}};
  };
  Tolvet& t = open(std::move(o));
  const std::int64_t town = t.current_tolvet();
  const std::int64_t mayor = t.db()->mayor(town).id;
  {
    auto g = t.db();
    g->connector_set("zulu", "https://z.example");
    g->connector_set("alpha", "https://a.example");
    g->kv_set("recovered_from", "daily-2026-01-01.sqlite");
    // Store entries that are no member of the document stay out of it.
    g->kv_set("kept_from_runs", "/data/kept-from-runs");
    g->library_add(town, "t", "b", "", "you");
    g->library_add(town + 1, "t", "b", "", "you");
    g->petition_add(town, mayor, "budget", "more?", Json::object());
    g->petition_add(town, std::nullopt, "fault", "oops", Json::object());
    g->pause_work(mayor, std::nullopt, "human", "later", {1, 2}, true, "boot");
    g->planting_add(town, "flax");
    g->building_raise(town, "quarry");
    g->run("INSERT INTO roads(a, b, uses) VALUES(?, ?, 4)", town, town + 1);
    g->traffic_use(1, 2);
  }

  Json s = dispatch::snapshot(t);
  EXPECT_EQ(s["construction"], (Json{{"thing", "quarry"}, {"of", town}}));
  EXPECT_EQ(s["placements"], Json::array({Json{{"id", town}}}));
  EXPECT_EQ(s["reserves"][0]["resource"], "hay");
  EXPECT_EQ(s["unplaced"][0]["thing"], "bench");
  EXPECT_EQ(s["construction_shared"], "quarry");
  EXPECT_EQ(s["plans"], Json::array({Json{{"tolvet_id", town}}}));
  EXPECT_EQ(s["catalog"], Json::array({Json{{"id", "bench"}}}));
  EXPECT_EQ(s["connectors"], Json::array({Json{{"name", "alpha"}, {"base_url", "https://a.example"}},
                                          Json{{"name", "zulu"}, {"base_url", "https://z.example"}}}));
  EXPECT_EQ(s["recovered_from"], "daily-2026-01-01.sqlite");
  EXPECT_FALSE(s.contains("kept_from_runs"));
  EXPECT_EQ(s["library_count"], 1);
  ASSERT_EQ(s["petitions"].size(), 2u);
  EXPECT_EQ(s["petitions"][0]["agent"], "mayor");
  EXPECT_EQ(s["petitions"][0]["kind"], "budget");
  EXPECT_EQ(s["petitions"][1]["agent"], nullptr);
  ASSERT_EQ(s["paused_work"].size(), 1u);
  EXPECT_EQ(s["paused_work"][0]["chain"], (Json{1, 2}));
  EXPECT_EQ(s["plantings"][0]["kind"], "flax");
  EXPECT_EQ(s["built"], Json::array({Json{{"tolvet_id", town}, {"kind", "quarry"}, {"level", 1}}}));
  EXPECT_EQ(s["roads"], Json::array({Json{{"a", town}, {"b", town + 1}, {"uses", 4}, {"level", 0}}}));
  EXPECT_EQ(s["routes"], Json::array({Json{{"a", 1}, {"b", 2}, {"uses", 1}}}));
}

TEST_F(SnapshotTest, EngineStateFlagsAndNumbersThatAreNotFinite) {
  EngineOptions o;
  o.hooks.village.pantry = [](const Tolvet&, std::int64_t id) {
    Pantry p;
    p.tolvet_id = id;
    p.rations = std::numeric_limits<double>::quiet_NaN();
    return p;
  };
  o.hooks.village.village_state = [](const Tolvet&, std::int64_t id) {
    Json v = new_village_state(id);
    v["nested"] = Json::array({std::numeric_limits<double>::infinity(), 1.5});
    return v;
  };
  Tolvet& t = open(std::move(o));
  t.set_halted(true);
  t.set_stopped(true);
  Json s = dispatch::snapshot(t);
  EXPECT_EQ(s["halted"], true);
  EXPECT_EQ(s["stopped"], true);
  EXPECT_TRUE(s["pantry"][0]["rations"].is_null());
  EXPECT_EQ(s["villages"][0]["nested"], (Json{nullptr, 1.5}));
  EXPECT_EQ(json::dump(s).find("NaN"), std::string::npos);
}

TEST_F(SnapshotTest, AnyFailingReadFailsTheWholeSnapshot) {
  struct Case {
    const char* what;
    const char* sql;          // breaks a store read or write
    bool village_throws;      // the village state fails instead
    const char* message;
  };
  const std::vector<Case> cases = {
      {"the growth write", "CREATE TRIGGER no_growth BEFORE INSERT ON growth_days BEGIN SELECT RAISE(ABORT, 'growth refused'); END;", false, "growth refused"},
      {"the cart read", "ALTER TABLE carts RENAME TO carts_gone;", false, "no such table: carts"},
      {"the plantings read", "DROP TABLE plantings;", false, "no such table: plantings"},
      {"the village state", "", true, "the village can't be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    ScopedEnv env("TOLVET_HOME", (home.path() / "home").string());
    EngineOptions o;
    o.start_clock = false;
    if (c.village_throws)
      o.hooks.village.village_state = [](const Tolvet&, std::int64_t) -> Json {
        throw Error("the village can't be read");
      };
    Tolvet t = Tolvet::open(Paths::resolve(), std::move(o));
    if (*c.sql) t.db()->exec(c.sql);
    try {
      dispatch::snapshot(t);
      ADD_FAILURE() << "a snapshot was answered";
    } catch (const Error& e) {
      EXPECT_NE(e.text().find(c.message), std::string::npos) << e.text();
    }
    // What was done before the failure stays done: the Mayor's session is open.
    EXPECT_EQ(*t.db()->one<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
    t.shutdown();
  }
}

TEST_F(SnapshotTest, TheRequestChannelAnswersTheSnapshot) {
  Tolvet& t = open();
  Json answer = dispatch::rpc_json(t, Json{{"op", "snapshot"}});
  Json direct = dispatch::snapshot(t);
  EXPECT_EQ(keys(answer), keys(direct));
  EXPECT_EQ(answer["agents"].size(), 1u);
  EXPECT_EQ(answer["agents"][0]["session_id"], direct["agents"][0]["session_id"]);
  EXPECT_EQ(answer["tolvets"], direct["tolvets"]);
}

TEST_F(SnapshotTest, PausedWorkIsListedByFirstLinesAndSizesNeverWhole) {
  Tolvet& t = open();
  const std::int64_t town = t.current_tolvet();
  const std::int64_t mayor = t.db()->mayor(town).id;
  // Two long messages a phone sent while the allowance was spent, then many short ones.
  const std::size_t big = std::size_t{25} << 20;
  const std::string first = "Summarise the ledger\n" + std::string(big, 'x');
  const std::string second = std::string(big, 'y');
  {
    auto g = t.db();
    g->pause_work(mayor, std::nullopt, "human", first, {}, false, "boot");
    g->pause_work(mayor, std::nullopt, "human", second, {}, false, "boot");
    for (int i = 0; i < 60; ++i) g->pause_work(mayor, std::nullopt, "human", "plant flax", {}, false, "boot");
  }

  const std::string answer = json::dump(dispatch::snapshot(t));
  EXPECT_LT(answer.size(), std::size_t{256} << 10);
  const Json s = Json::parse(answer);
  EXPECT_EQ(s["paused_count"], 62);
  const Json& paused = s["paused_work"];
  ASSERT_EQ(paused.size(), static_cast<std::size_t>(dispatch::kPausedShown));
  EXPECT_EQ(paused[0]["text"], "Summarise the ledger \xE2\x80\xA6");
  EXPECT_EQ(paused[0]["bytes"], first.size());
  EXPECT_EQ(paused[0]["clipped"], true);
  EXPECT_EQ(paused[1]["text"], std::string(dispatch::kPausedChars, 'y') + " \xE2\x80\xA6");
  EXPECT_EQ(paused[1]["bytes"], big);
  EXPECT_EQ(paused[2]["text"], "plant flax");
  EXPECT_EQ(paused[2]["clipped"], false);
  // The store keeps the whole texts for the resume.
  EXPECT_EQ(t.db()->paused().at(0).text, first);
}

TEST(PausedLine, FirstLineCutToItsCharacters) {
  const std::size_t n = dispatch::kPausedChars;
  const std::string ellipsis = " \xE2\x80\xA6";
  const std::string four = "\xF0\x9F\x8C\xBE";  // one character of four bytes
  struct Case {
    std::string read;   // the text as the store reads it, at most n + 1 characters
    std::int64_t bytes;  // the whole text's size
    std::string shown;
    bool clipped;
  } cases[] = {
      {"plant flax", 10, "plant flax", false},
      {"plant\nflax", 10, "plant" + ellipsis, true},
      {std::string(n, 'a'), static_cast<std::int64_t>(n), std::string(n, 'a'), false},
      // Read to its limit: the store had more than it gave.
      {std::string(n, 'a'), static_cast<std::int64_t>(n) + 7, std::string(n, 'a') + ellipsis, true},
      {std::string(n + 1, 'a'), static_cast<std::int64_t>(n) + 1, std::string(n, 'a') + ellipsis, true},
      // Cutting its last character takes as many bytes as the ellipsis adds.
      {std::string(n, 'a') + four, static_cast<std::int64_t>(n) + 4, std::string(n, 'a') + ellipsis, true},
      {"", 0, "", false},
  };
  for (const Case& c : cases) {
    PausedShown read;
    read.item.text = c.read;
    read.bytes = c.bytes;
    const dispatch::PausedLine line = dispatch::paused_line(read);
    EXPECT_EQ(line.item.text, c.shown) << c.read.substr(0, 20);
    EXPECT_EQ(line.clipped, c.clipped) << c.read.substr(0, 20);
    EXPECT_EQ(line.bytes, c.bytes);
  }
}
