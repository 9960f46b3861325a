#include "agents_home.hpp"
#include "store/time.hpp"
#include "tools/executor.hpp"
#include "tools/found.hpp"
#include "tools/slugify.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class FoundTest : public AgentsHomeTest {
 protected:
  void start(const std::function<void(EngineOptions&)>& more = {}) {
    open([&](EngineOptions& o) {
      o.hooks.configured = [](const Settings&, const std::string& m) { return m == "claude-haiku-5-5"; };
      if (more) more(o);
    });
    boss = mayor();
  }
  tools::ToolOutcome run(const AgentRow& who, std::string_view tool, const Json& input) {
    return tools::run_inner(engine(), who, tool, input, {});
  }
  std::string hires_key() { return "hires:" + std::to_string(boss.tolvet_id) + ":" + db::today(); }
  std::size_t living() {
    std::size_t n = 0;
    for (const auto& a : engine().db()->agents(false)) n += a.tolvet_id == boss.tolvet_id;
    return n;
  }
  AgentRow boss;
};

std::string built(const std::string& slug, const std::string& role, const std::string& model) {
  return "Built @" + slug + " (" + role + ") on " + model +
         ". Its cottage waits for the human to place it in the village; once it stands, ask(@" + slug +
         ", ...). Tell the human you hired it.";
}

}  // namespace

TEST_F(FoundTest, HireBuildsACottageTheHumanPlacesFirst) {
  start();
  auto events = engine().subscribe();
  tools::ToolOutcome out = run(boss, "hire_agent", Json{{"name", " Spreadsheet Tidier #2 "}, {"role", "  tidies sheets "},
                                                        {"prompt", "  Keep columns neat. "}, {"model", " claude-haiku-5-5 "}});
  EXPECT_EQ(out, tools::ok(built("spreadsheet-tidier-2", "tidies sheets", "claude-haiku-5-5")));
  const AgentRow hired = *engine().db()->find_agent(boss.tolvet_id, "spreadsheet-tidier-2");
  EXPECT_EQ(hired.role, "tidies sheets");
  EXPECT_EQ(hired.prompt, "Keep columns neat.");
  EXPECT_EQ(hired.tools, (std::vector<std::string>{"files", "web", "library", "mail", "notes", "petition"}));
  EXPECT_FALSE(hired.is_mayor);
  EXPECT_EQ(engine().db()->kv_get(hires_key()), "1");
  EXPECT_TRUE(engine().agent_queue(hired.id));
  EXPECT_FALSE(engine().db()->kv_get("notes_read:" + std::to_string(hired.id)).has_value());
  EXPECT_EQ(only<ev::Agents>(drain(events)).size(), 1u);

  // Its cottage is not placed yet, so a message to it is refused until the human places it.
  EXPECT_FALSE(engine().agent_placed(hired.id));
  EXPECT_EQ(run(boss, "ask", Json{{"to", "spreadsheet-tidier-2"}, {"question", "ready?"}}).text,
            "@spreadsheet-tidier-2 could not answer: this agent's cottage hasn't been placed in the village yet; "
            "place it first");

  // A model whose provider is not set up gives the default model, named in the answer.
  const std::string fallback = engine().settings().default_model;
  EXPECT_EQ(run(boss, "hire_agent", Json{{"name", "Coder"}, {"role", "codes"}, {"model", "gpt-5"}}),
            tools::ok(built("coder", "codes", fallback)));
  EXPECT_EQ(engine().db()->find_agent(boss.tolvet_id, "coder")->model, fallback);
}

TEST_F(FoundTest, HireRefusalsChangeNothing) {
  start();
  std::int64_t far_town = engine().db()->create_tolvet("Elsewhere", 3, 3);
  engine().create_agent(far_town, "translator", "translates", "", std::string("rehearsal"), std::nullopt);
  hire("typist");
  struct Case {
    Json input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "#!?"}, {"role", "does things"}}, "give the new agent a name and a one-line role"},
      {Json{{"name", "---"}, {"role", "does things"}}, "give the new agent a name and a one-line role"},
      {Json{{"name", "Helper"}, {"role", " \t "}}, "give the new agent a name and a one-line role"},
      {Json{{"name", 7}, {"role", "numbers"}}, "give the new agent a name and a one-line role"},
      {Json{{"name", "TYPIST"}, {"role", "types"}}, "@typist already lives here; ask them instead"},
      {Json{{"name", "Mayor"}, {"role", "rules"}}, "@mayor already lives here; ask them instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(run(boss, "hire_agent", c.input), tools::err(c.text));
  }
  EXPECT_EQ(living(), 2u);
  EXPECT_FALSE(engine().db()->kv_get(hires_key()).has_value());
  // A slug of another settlement does not count.
  EXPECT_FALSE(run(boss, "hire_agent", Json{{"name", "Translator"}, {"role", "translates"}}).is_error);
}

TEST_F(FoundTest, AtMostTwelveCottagesAndFourHiresADay) {
  start();
  // Four hires today, then the limit.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(run(boss, "hire_agent", Json{{"name", "h" + std::to_string(i)}, {"role", "r"}}).is_error);
  EXPECT_EQ(run(boss, "hire_agent", Json{{"name", "h4"}, {"role", "r"}}),
            tools::err("you've built 4 cottages today; use an existing neighbour"));
  // A count written by hand past the limit, or unreadable, reads as the store says.
  engine().db()->kv_set(hires_key(), "+9");
  EXPECT_EQ(run(boss, "hire_agent", Json{{"name", "h4"}, {"role", "r"}}).text,
            "you've built 4 cottages today; use an existing neighbour");
  engine().db()->kv_set(hires_key(), "many");
  EXPECT_FALSE(run(boss, "hire_agent", Json{{"name", "h4"}, {"role", "r"}}).is_error);
  EXPECT_EQ(engine().db()->kv_get(hires_key()), "1");

  // Another day starts from 0; the twelfth agent can still be built, the thirteenth cannot.
  while (living() < 11) hire("extra" + std::to_string(living()));
  engine().db()->kv_del(hires_key());
  EXPECT_FALSE(run(boss, "hire_agent", Json{{"name", "twelfth"}, {"role", "r"}}).is_error);
  EXPECT_EQ(living(), 12u);
  engine().db()->kv_del(hires_key());
  EXPECT_EQ(run(boss, "hire_agent", Json{{"name", "thirteenth"}, {"role", "r"}}),
            tools::err("the wendle is full (12 cottages); use an existing neighbour, or petition the human to remove "
                       "one"));
}

TEST_F(FoundTest, SuggestMergeFilesAMergePetition) {
  start();
  const AgentRow a = hire("writer");
  const AgentRow b = hire("scribe");
  tools::ToolOutcome out = run(boss, "suggest_merge", Json{{"keep", " @Writer"}, {"absorb", "SCRIBE "}, {"reason", "same job"}});
  Petition p = engine().db()->petitions_open().at(0);
  EXPECT_EQ(out, tools::ok("Petition #" + std::to_string(p.id) +
                           " asks the human to merge @scribe into @writer. Carry on; their answer will come as a "
                           "message."));
  EXPECT_EQ(p.kind, "merge");
  EXPECT_EQ(p.agent_id, boss.id);
  EXPECT_EQ(p.ask, "Merge @scribe into @writer? same job");
  EXPECT_EQ(p.detail, (Json{{"absorb_id", b.id}, {"keep_id", a.id}}));

  struct Case {
    Json input;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Json{{"keep", "writer"}, {"absorb", "nobody"}}, "no such agents in this wendle"},
           {Json{{"absorb", "writer"}}, "no such agents in this wendle"},
           {Json{{"keep", "writer"}, {"absorb", "@Writer"}}, "pick two different agents, neither of them the Mayor"},
           {Json{{"keep", "mayor"}, {"absorb", "writer"}}, "pick two different agents, neither of them the Mayor"},
           {Json{{"keep", "writer"}, {"absorb", "mayor"}}, "pick two different agents, neither of them the Mayor"}}) {
    EXPECT_EQ(run(boss, "suggest_merge", c.input), tools::err(c.text)) << c.input.dump();
  }
  EXPECT_EQ(engine().db()->petitions_open().size(), 1u);
}

TEST_F(FoundTest, PlansAndBuildingGoThroughTheVillage) {
  struct Planned {
    std::string kind, what, note, planner;
    Json detail;
  };
  std::vector<Planned> plans;
  std::vector<std::string> builds;
  std::int64_t landmark_level = 0;
  start([&](EngineOptions& o) {
    o.hooks.plan_add = [&](const Tolvet&, std::int64_t, const std::string& kind, const std::string& what,
                           const Json& detail, const std::string& note, const std::string& planner) -> std::int64_t {
      if (kind != "building" && kind != "cottage") throw Error("plan a building or a cottage", {"deeper cause"});
      plans.push_back({kind, what, note, planner, detail});
      return 40 + static_cast<std::int64_t>(plans.size());
    };
    o.hooks.build = [&](const Tolvet& t, std::int64_t town, const std::string& id) {
      if (id == "castle") throw Error("the stores are short of stone");
      builds.push_back(id);
      if (id == "well") {
        ++landmark_level;
        if (landmark_level > 1) t.db()->building_raise(town, id);
      }
    };
  });
  EXPECT_EQ(run(boss, "plan_construction",
                Json{{"kind", "cottage"}, {"what", "Translator"}, {"why", "for letters"}, {"role", "translates"}}),
            tools::ok("Pinned plan #41 to the Builder's board. The human decides; once approved it's built when the "
                      "stores can pay."));
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].detail, (Json{{"prompt", ""}, {"role", "translates"}}));
  EXPECT_EQ(plans[0].planner, "mayor");
  EXPECT_EQ(plans[0].note, "for letters");
  EXPECT_EQ(run(boss, "plan_construction", Json{{"kind", "tower"}}), tools::err("plan a building or a cottage"));

  EXPECT_EQ(run(boss, "build", Json{{"kind", "bench"}}), tools::ok("Built the bench. The village's stores have changed."));
  EXPECT_EQ(run(boss, "build", Json{{"kind", "castle"}}), tools::err("the stores are short of stone"));
  EXPECT_EQ(builds, (std::vector<std::string>{"bench"}));
}

TEST_F(FoundTest, WithoutTheVillageNothingIsPlannedOrBuilt) {
  start();
  EXPECT_EQ(run(boss, "plan_construction", Json{{"kind", "building"}, {"what", "well"}}),
            tools::err("the Builder's board isn't open yet"));
  EXPECT_EQ(run(boss, "build", Json{{"kind", "well"}}), tools::err("there's no well in the catalog"));
  // Agents without the family are refused by the gate.
  const AgentRow plain = hire("plain");
  for (const char* tool : {"hire_agent", "plan_construction", "suggest_merge", "build"})
    EXPECT_EQ(run(plain, tool, Json::object()), tools::err(std::string("you do not have the ") + tool + " tool"));
}

TEST(Slugify, OneRuleForEveryName) {
  struct Case {
    std::string name, slug;
  };
  for (const auto& c : std::vector<Case>{{"Spreadsheet Tidier #2", "spreadsheet-tidier-2"},
                                         {"\u00dcbersetzer", "bersetzer"},
                                         {"", ""},
                                         {"---", ""},
                                         {"  News -- Watcher  ", "news-watcher"}})
    EXPECT_EQ(tools::slugify(c.name), c.slug) << c.name;
}
