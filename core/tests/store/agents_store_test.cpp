/*
 * Runs the settlement, agent and notes calls of the database against a fresh SQLite file for each
 * test and reads the rows back, in places through plain SQL to pin the stored form. The fixture
 * creates two settlements and a Mayor in the first; tests add further agents through its helpers.
 * Removing an agent stamps a time and keeps the row, and several rules turn on that: slugs and
 * plots are shared out among the living only, while removed agents can still be read, listed and
 * edited.
 */
#include "base/clock.hpp"
#include "store/db.hpp"
#include "store/row.hpp"
#include "store/time.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

namespace tolvet {
namespace {

class AgentsStore : public testing::HomeTest {
 protected:
  // GoogleTest builds the fixture anew for each test, so ids and plots start afresh. Brook has a
  // Mayor from the beginning and mill has none, which the Mayor and plot tests depend on.
  AgentsStore() : db(Db::open(root() / "tolvet.sqlite")) {
    brook = db.create_tolvet("Brook", 1, 2);
    mill = db.create_tolvet("Old Mill", 3, 4);
    mayor = db.create_agent(brook, "mayor", "runs things", "be fair", "rehearsal", {"shell", "files"}, true);
  }
  // Leaving the settlement at 0 means brook. The role is "helper" and the prompt "help", which the
  // text replacement test relies on.
  std::int64_t add(std::string_view slug, std::int64_t tolvet = 0) {
    return db.create_agent(tolvet ? tolvet : brook, slug, "helper", "help", "rehearsal", {}, false);
  }
  // Tries to create the agent and returns the refusal's message. On "(created)" the agent really
  // exists from then on and holds its slug and plot.
  std::string refusal(std::string_view slug, std::int64_t tolvet = 0) {
    try {
      add(slug, tolvet);
    } catch (const Error& e) {
      return e.message();
    }
    return "(created)";
  }
  // Counts every row of the table, removed agents included, as the query has no condition. It
  // serves to show that a refused creation adds no row.
  std::int64_t living_count() { return *db.one<std::int64_t>("SELECT count(*) FROM agents"); }

  Db db;
  std::int64_t brook = 0, mill = 0, mayor = 0;
};

TEST_F(AgentsStore, SettlementsAreCreatedRenamedSeededAndListed) {
  db.rename_tolvet(mill, "New Mill");
  db.set_tolvet_seed(mill, 1234);
  db.rename_tolvet(99, "ghost");  // an unknown id changes nothing
  auto list = db.tolvets();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, brook);
  EXPECT_EQ(list[0].name, "Brook");
  EXPECT_EQ(list[0].x, 1);
  EXPECT_EQ(list[0].z, 2);
  EXPECT_EQ(list[0].seed, 0);
  // The time comes from the clock, so only its format can be checked.
  EXPECT_TRUE(db::parse_timestamp(list[0].created_at));
  EXPECT_EQ(list[1].name, "New Mill");
  EXPECT_EQ(list[1].seed, 1234);
}

TEST_F(AgentsStore, CreatedAgentReadsBackWithItsColumns) {
  AgentRow m = db.agent(mayor);
  EXPECT_EQ(m.slug, "mayor");
  EXPECT_EQ(m.tolvet_id, brook);
  EXPECT_EQ(m.tools, (std::vector<std::string>{"shell", "files"}));
  // Lists are kept as compact JSON text in one column. An empty list is stored as "[]", not as
  // null.
  EXPECT_EQ(*db.one<std::string>("SELECT tools FROM agents WHERE id=?", mayor), R"(["shell","files"])");
  EXPECT_EQ(*db.one<std::string>("SELECT merged FROM agents WHERE id=?", mayor), "[]");
  EXPECT_TRUE(m.is_mayor);
  EXPECT_EQ(m.plot, 0);
  EXPECT_FALSE(m.temperature);
  EXPECT_FALSE(m.removed_at);
  // Whole rows are compared, so looking up by settlement has to fill the same columns as looking
  // up by id.
  EXPECT_EQ(db.mayor(brook), m);
  // A settlement without a Mayor is an error, not an empty result, and is_no_rows lets a caller
  // tell this case from other failures.
  try {
    db.mayor(mill);
    ADD_FAILURE() << "found a mayor";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Query returned no rows");
    EXPECT_TRUE(db::is_no_rows(e));
  }
  EXPECT_THROW(db.agent(999), Error);
}

TEST_F(AgentsStore, SlugsAreUniqueAmongTheLivingOnly) {
  std::int64_t ada = add("ada");
  std::int64_t before = living_count();
  EXPECT_EQ(refusal("ada"), "there is already a cottage called ada");
  EXPECT_EQ(living_count(), before);               // a refusal writes nothing
  EXPECT_EQ(refusal("Ada"), "(created)");          // the comparison is exact
  EXPECT_EQ(refusal("ada", mill), "(created)");    // another settlement
  // Removal frees the slug for a new agent. The old row is not revived, so the id differs and the
  // name now finds the newcomer.
  db.remove_agent(ada);
  std::int64_t again = add("ada");
  EXPECT_NE(again, ada);
  EXPECT_EQ(db.find_agent(brook, "ada")->id, again);
}

// The Mayor holds plot 0, so a, b and c get 1, 2 and 3. With b gone d fills 2, and with a gone e
// fills 1; then 1 to 3 are taken again and f gets 4.
TEST_F(AgentsStore, PlotsAreTheLowestFree) {
  std::int64_t a = add("a");
  std::int64_t b = add("b");
  std::int64_t c = add("c");
  EXPECT_EQ(db.agent(a).plot, 1);
  EXPECT_EQ(db.agent(b).plot, 2);
  EXPECT_EQ(db.agent(c).plot, 3);
  db.remove_agent(b);
  EXPECT_EQ(db.agent(add("d")).plot, 2);
  db.remove_agent(a);
  EXPECT_EQ(db.agent(add("e")).plot, 1);
  EXPECT_EQ(db.agent(add("f")).plot, 4);
  // This settlement has no Mayor yet, and still the first ordinary agent gets 1: plot 0 is kept
  // for a Mayor.
  EXPECT_EQ(db.agent(add("g", mill)).plot, 1);  // plots count per settlement
  // A Mayor takes plot 0 whatever else is taken.
  std::int64_t m2 = db.create_agent(mill, "mayor", "r", "p", "m", {}, true);
  EXPECT_EQ(db.agent(m2).plot, 0);
}

TEST_F(AgentsStore, TheMayorIsNeverRemovedAndRemovalKeepsTheRow) {
  clock::Time t{std::chrono::seconds(1'700'000'000)};
  // The clock reads t by reference, so adding to t moves the time without waiting.
  clock::Override at([&] { return t; });
  // Asking to remove the Mayor raises no error; the call simply leaves the row unstamped.
  db.remove_agent(mayor);
  EXPECT_FALSE(db.agent(mayor).removed_at);
  std::int64_t ada = add("ada");
  db.remove_agent(ada);
  AgentRow gone = db.agent(ada);
  ASSERT_TRUE(gone.removed_at);
  std::string first = *gone.removed_at;
  t += std::chrono::seconds(600);
  db.remove_agent(ada);  // removing again moves the time
  EXPECT_NE(*db.agent(ada).removed_at, first);
  db.remove_agent(4242);  // an unknown id changes nothing and reports success
}

TEST_F(AgentsStore, ListsLivingOrAllBySettlementThenPlot) {
  // Agents are created in mill first, so listing them in order of creation would fail. By
  // settlement and then plot, brook gives mayor 0, a 1, b 2 and mill gives m2 0, x 1.
  std::int64_t m2 = db.create_agent(mill, "boss", "r", "p", "m", {}, true);
  std::int64_t x = add("x", mill);
  std::int64_t a = add("a");
  std::int64_t b = add("b");
  db.remove_agent(a);
  auto ids = [](const std::vector<AgentRow>& list) {
    std::vector<std::int64_t> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(db.agents(false)), (std::vector<std::int64_t>{mayor, b, m2, x}));
  EXPECT_EQ(ids(db.agents(true)), (std::vector<std::int64_t>{mayor, a, b, m2, x}));
}

TEST_F(AgentsStore, FindsByTypedName) {
  std::int64_t ada = add("ada");
  // The same slug in both settlements makes the id found show which settlement was searched.
  std::int64_t mill_ada = add("ada", mill);
  std::int64_t old = add("old");
  db.remove_agent(old);
  std::int64_t eve = add("\u00e9ve");
  std::int64_t angby_bo = add("bo", db.create_tolvet("\u00c4ngby", 5, 6));
  // The field tolvet is the settlement searched when the typed name gives no place; a place before
  // the slash takes precedence over it.
  struct Case {
    const char* typed;
    std::int64_t tolvet;
    std::optional<std::int64_t> want;
  };
  // "  @@Ada " loses its outer blanks, then its at-signs, and is lower-cased to "ada". The order
  // shows in "@ ada": the blank behind the at-sign is not trimmed any more, so nothing matches.
  const Case cases[] = {
      {"ada", brook, ada},
      {"  @@Ada ", brook, ada},
      {"\u00a0ADA\u2003", brook, ada},  // Unicode blanks trimmed too
      {"ada", mill, mill_ada},
      {"Old Mill/ada", brook, mill_ada},
      {"@OLD MILL/ada", brook, mill_ada},
      {"brook/ada", mill, ada},
      {"Nowhere/ada", brook, std::nullopt},
      {"old", brook, std::nullopt},  // only a removed agent ever had it
      {"\u00c9VE", brook, eve},      // full Unicode lower-casing
      {"bo", brook, std::nullopt},
      {"@\u00c4ngby/bo", brook, angby_bo},  // a place name beyond ASCII, in any case
      {"\u00e4NGBY/bo", brook, angby_bo},
      {"@@@", brook, std::nullopt},
      {"", brook, std::nullopt},
      {"/", brook, std::nullopt},
      {"@ ada", brook, std::nullopt},  // a blank after the at-signs is part of the name
      {"'; DROP TABLE agents; --", brook, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = db.find_agent(c.tolvet, c.typed);
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->id) : std::nullopt, c.want);
  }
  // Mayor, two adas, old, eve and bo make six: the SQL typed as a name was only compared as text
  // and removed nothing.
  EXPECT_EQ(db.agents(true).size(), 6u);
}

TEST_F(AgentsStore, EditsTouchOnlyTheirColumns) {
  std::int64_t ada = add("ada");
  AgentRow a = db.agent(ada);
  AgentRow edited = a;
  edited.role = "baker";
  edited.prompt = "bake";
  edited.model = "claude-x";
  edited.temperature = 0.25;
  edited.effort = "high";
  edited.tools = {"web"};
  // Slug, plot and merged are changed too, to show that update_agent does not write them. The slug
  // and the merged list have calls of their own, used below.
  edited.slug = "ignored";
  edited.plot = 9;
  edited.merged = {"ignored"};
  db.update_agent(edited);
  AgentRow got = db.agent(ada);
  EXPECT_EQ(got.role, "baker");
  EXPECT_EQ(got.prompt, "bake");
  EXPECT_EQ(got.model, "claude-x");
  // 0.25 has an exact binary form, so the stored number can be compared for equality.
  EXPECT_EQ(got.temperature, 0.25);
  EXPECT_EQ(got.effort, "high");
  EXPECT_EQ(got.tools, std::vector<std::string>{"web"});
  EXPECT_EQ(got.slug, "ada");
  EXPECT_EQ(got.plot, a.plot);
  EXPECT_TRUE(got.merged.empty());

  db.rename_agent(ada, "ida");
  db.set_merged(ada, {"bo", "cy"});
  got = db.agent(ada);
  EXPECT_EQ(got.slug, "ida");
  EXPECT_EQ(got.merged, (std::vector<std::string>{"bo", "cy"}));
  EXPECT_EQ(*db.one<std::string>("SELECT merged FROM agents WHERE id=?", ada), R"(["bo","cy"])");
}

TEST_F(AgentsStore, ReplaceAgentTextMatchesWholeTextsOnly) {
  std::int64_t a = add("a");
  std::int64_t b = add("b", mill);
  // This role contains "helper" without being equal to it, so it has to stay as it is.
  std::int64_t c = db.create_agent(brook, "c", "helper and more", "help", "m", {}, false);
  db.remove_agent(b);
  // Roles and prompts are both searched. After this call role a reads "assistant", which the
  // replacement of "help" does not match.
  db.replace_agent_text("helper", "assistant");
  db.replace_agent_text("help", "assist");
  EXPECT_EQ(db.agent(a).role, "assistant");
  EXPECT_EQ(db.agent(a).prompt, "assist");
  EXPECT_EQ(db.agent(b).role, "assistant");  // removed agents and other settlements too
  EXPECT_EQ(db.agent(c).role, "helper and more");
  EXPECT_EQ(db.agent(mayor).prompt, "be fair");
}

TEST_F(AgentsStore, NotesArePerAgentAndKeepOneRow) {
  std::int64_t ada = add("ada");
  // An agent without a notes row reads as empty text, the same as one whose notes were set to "".
  EXPECT_EQ(db.notes(ada), "");
  db.set_notes(ada, "first");
  db.set_notes(ada, "second");
  db.set_notes(mayor, "mayor's");
  EXPECT_EQ(db.notes(ada), "second");
  EXPECT_EQ(db.notes(mayor), "mayor's");
  // The second set_notes has to replace the row that the first one made, not add another.
  EXPECT_EQ(*db.one<std::int64_t>("SELECT count(*) FROM notes WHERE agent_id=?", ada), 1);
  db.set_notes(ada, "");
  EXPECT_EQ(db.notes(ada), "");
}

}  // namespace
}  // namespace tolvet
