/*
 * Checks the readers that turn a result row into an agent, petition or note, and the writers that
 * turn records into JSON. The reader tests use hand-written SELECTs, so that a column can be
 * missing, mistyped or filled with malformed text; a statement must be stepped onto a row before a
 * reader gets it. The writer tests compare exact text, through OJson where the order of members
 * matters and through Json where keys come out sorted. Agent states are checked in both
 * directions, from state to name and back.
 */
#include "store/db.hpp"
#include "store/row.hpp"
#include "store/records.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

namespace tolvet {
namespace {

using testing::HomeTest;

class RecordsTest : public HomeTest {
 protected:
  RecordsTest() : db(Db::open(root() / "tolvet.sqlite")) {
    // The agents, petitions and notes inserted by the tests name settlement 1 as their owner, so
    // it is created up front with a fixed id.
    db.run("INSERT INTO tolvets(id,name,created_at) VALUES(1,'Brook','2025-01-01T00:00:00+00:00')");
  }

  // Inserts an agent with the given raw `tools` text and Mayor flag, and reads it back through the
  // reader with `merged_sql` standing as its merged column.
  AgentRow agent_with(const char* tools, const char* merged_sql, const char* is_mayor_sql) {
    // The tools text is bound as a parameter and reaches the column unchanged, however malformed.
    // The flag and the merged column are spliced in as SQL instead, so that a case can pass NULL,
    // a bare number or a quoted literal.
    db.run(std::string("INSERT INTO agents(tolvet_id,slug,role,prompt,model,tools,plot,is_mayor,created_at) "
                       "VALUES(1,'ada','r','p','m',?,1,") +
               is_mayor_sql + ",'2025-01-01T00:00:00+00:00')",
           tools);
    auto s = db.prepare(std::string("SELECT id, tolvet_id, slug, role, prompt, model, temperature, effort, tools, "
                                    "plot, is_mayor, created_at, removed_at, ") +
                        merged_sql + " AS merged FROM agents WHERE id=?");
    // The slug is the same on each call, so the row just added is found by its id.
    s.bind_all(db.last_insert_id());
    // A fatal ASSERT cannot be used here, since it returns without a value and this function has
    // to return one.
    EXPECT_TRUE(s.step());
    return db::agent_from(s);
  }

  Db db;
};

TEST_F(RecordsTest, AgentReaderIsTolerantOfToolsMergedAndMayorFlag) {
  struct Case {
    const char* tools;
    const char* merged;
    const char* is_mayor;
    std::vector<std::string> want_tools;
    std::vector<std::string> want_merged;
    bool want_mayor;
  };
  // A list that is not purely strings reads as empty as a whole: in ["a",3] the good "a" is
  // dropped along with the 3. NULL, malformed text and a bare 7 in merged give an empty list too.
  // The flag counts as set for any value but zero, so 2 and -1 both make a Mayor.
  const Case cases[] = {
      {R"(["shell","files"])", R"('["bo"]')", "0", {"shell", "files"}, {"bo"}, false},
      {"", "'[]'", "1", {}, {}, true},
      {"[1, 2]", "NULL", "2", {}, {}, true},
      {"not json", "'not json'", "0", {}, {}, false},
      {R"(["a",3])", "'[1,2]'", "-1", {}, {}, true},
      {"{}", "7", "0", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tools) + " / " + c.merged + " / " + c.is_mayor);
    AgentRow a = agent_with(c.tools, c.merged, c.is_mayor);
    EXPECT_EQ(a.tools, c.want_tools);
    EXPECT_EQ(a.merged, c.want_merged);
    EXPECT_EQ(a.is_mayor, c.want_mayor);
    EXPECT_EQ(a.slug, "ada");
    EXPECT_FALSE(a.temperature);
    EXPECT_FALSE(a.effort);
    EXPECT_FALSE(a.removed_at);
  }
}

TEST_F(RecordsTest, ReadersFailOnMissingOrMistypedColumns) {
  db.exec("INSERT INTO agents(tolvet_id,slug,role,prompt,model,tools,plot,created_at) "
          "VALUES(1,'ada','r','p','m','[]',1,'t')");
  struct Case {
    const char* sql;
    const char* want;
  };
  // Where a row has several faults, the wanted text also fixes which one is reported. The first
  // query lacks tolvet_id as well, yet tools is named; the second also lacks temperature and
  // effort, yet slug is named. Indexes count from zero in the select list, which puts temperature
  // at 6 and created_at at 11.
  const Case cases[] = {
      {"SELECT id, slug FROM agents", "invalid column name: tools"},
      {"SELECT id,tolvet_id,role,prompt,model,tools,plot,is_mayor,created_at,removed_at FROM agents",
       "invalid column name: slug"},
      {"SELECT 'x' AS id, tolvet_id, slug, role, prompt, model, temperature, effort, tools, plot, is_mayor, "
       "created_at, removed_at, merged FROM agents",
       "invalid column type text at index 0, name id"},
      {"SELECT id, tolvet_id, slug, role, prompt, model, 'hot' AS temperature, effort, tools, plot, is_mayor, "
       "created_at, removed_at, merged FROM agents",
       "invalid column type text at index 6, name temperature"},
      {"SELECT id, tolvet_id, slug, role, prompt, model, temperature, effort, tools, plot, is_mayor, "
       "NULL AS created_at, removed_at, merged FROM agents",
       "invalid column type null at index 11, name created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = db.prepare(c.sql);
    ASSERT_TRUE(s.step());
    try {
      db::agent_from(s);
      // Without this a reader that accepted the bad row would pass unnoticed, because the message
      // is compared in the handler alone.
      ADD_FAILURE() << "read a bad row";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
  // An integer temperature reads as a float; merged missing altogether reads as empty.
  auto s = db.prepare(
      "SELECT id, tolvet_id, slug, role, prompt, model, 1 AS temperature, 'high' AS effort, tools, plot, "
      "is_mayor, created_at, removed_at FROM agents");
  ASSERT_TRUE(s.step());
  AgentRow a = db::agent_from(s);
  // SQLite hands over an integer here. The reader accepts it for a float column, although it
  // refused the text 'hot' above.
  EXPECT_EQ(a.temperature, 1.0);
  EXPECT_EQ(a.effort, "high");
  EXPECT_TRUE(a.merged.empty());
}

TEST_F(RecordsTest, AgentJsonWritesEveryMemberInOrder) {
  // The values are matched to members by position, so a change in the order of AgentRow's members
  // has to be carried over here. The two nullopts after the model are temperature and effort, the
  // last one is removed_at, and the closing braces are merged. Absent values are written as null,
  // not left out.
  AgentRow a{7, 1, "ada", "clerk", "be kind", "rehearsal", std::nullopt, std::nullopt, {}, 2, false,
             "2025-01-01T00:00:00+00:00", std::nullopt, {}};
  EXPECT_EQ(json::dump(OJson(a)),
            R"({"id":7,"tolvet_id":1,"slug":"ada","role":"clerk","prompt":"be kind","model":"rehearsal",)"
            R"("temperature":null,"effort":null,"tools":[],"plot":2,"is_mayor":false,)"
            R"("created_at":"2025-01-01T00:00:00+00:00","removed_at":null,"merged":[]})");
  a.temperature = 0.5;
  a.effort = "low";
  a.tools = {"shell"};
  a.merged = {"bo"};
  a.removed_at = "2025-02-01T00:00:00+00:00";
  // The same record in a Json comes out with its keys in alphabetical order, so this text differs
  // from the one above in order as well as in values.
  Json sorted = a;
  EXPECT_EQ(json::dump(sorted),
            R"({"created_at":"2025-01-01T00:00:00+00:00","effort":"low","id":7,"is_mayor":false,)"
            R"("merged":["bo"],"model":"rehearsal","plot":2,"prompt":"be kind",)"
            R"("removed_at":"2025-02-01T00:00:00+00:00","role":"clerk","slug":"ada","temperature":0.5,)"
            R"("tolvet_id":1,"tools":["shell"]})");

  // The flattening writer puts the members beside the entry's own.
  Json entry = {{"state", "at_rest"}};
  write_members(entry, a);
  EXPECT_EQ(entry["state"], "at_rest");
  EXPECT_EQ(entry["slug"], "ada");
  // The agent's 14 members plus the entry's own state make 15; a lost or overwritten member would
  // change the sum.
  EXPECT_EQ(entry.size(), 15u);
}

TEST_F(RecordsTest, PetitionReaderAndWriter) {
  // The fixed id 5 lets the cases name this agent directly, while 99 stands for an agent that has
  // no row.
  db.exec("INSERT INTO agents(id,tolvet_id,slug,role,prompt,model,tools,plot,created_at) "
          "VALUES(5,1,'ada','r','p','m','[]',1,'t')");
  struct Case {
    const char* agent_id;
    const char* detail;
    Json want_detail;
    std::optional<std::string> want_agent;
  };
  // Detail text that does not parse, the empty text included, reads as null and does not fail the
  // row. Any agent_id without a matching agent gives an absent slug.
  const Case cases[] = {
      {"5", R"({"command":"ls"})", Json{{"command", "ls"}}, "ada"},
      {"NULL", "not json", Json(nullptr), std::nullopt},
      {"99", "[1,2]", Json::array({1, 2}), std::nullopt},  // agent row gone
      {"5", "", Json(nullptr), "ada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    db.run(std::string("INSERT INTO petitions(tolvet_id,agent_id,kind,ask,detail,status,created_at) "
                       "VALUES(1,") +
               c.agent_id + ",'fault','may I?',?,'open','t')",
           c.detail);
    // The left join keeps petitions whose agent is NULL or gone, with a NULL slug; an inner join
    // would return no row for those two cases and the step below would fail.
    auto s = db.prepare("SELECT p.*, a.slug FROM petitions p LEFT JOIN agents a ON a.id=p.agent_id WHERE p.id=?");
    s.bind_all(db.last_insert_id());
    ASSERT_TRUE(s.step());
    Petition p = db::petition_from(s);
    EXPECT_EQ(p.detail, c.want_detail);
    EXPECT_EQ(p.agent, c.want_agent);
    EXPECT_EQ(p.kind, "fault");
    EXPECT_EQ(p.status, "open");
    EXPECT_FALSE(p.reply);
    EXPECT_FALSE(p.resolved_at);
  }
  Petition p{3, 1, 5, "ada", "shell", "run ls?", Json{{"command", "ls"}}, "open", std::nullopt, "t", std::nullopt};
  EXPECT_EQ(json::dump(OJson(p)),
            R"({"id":3,"tolvet_id":1,"agent_id":5,"agent":"ada","kind":"shell","ask":"run ls?",)"
            R"("detail":{"command":"ls"},"status":"open","reply":null,"created_at":"t","resolved_at":null})");
}

TEST_F(RecordsTest, NoteReaderNeedsEveryColumn) {
  db.exec("INSERT INTO library(tolvet_id,title,body,tags,author,created_at) VALUES(1,'T','B','a b','ada','t')");
  auto s = db.prepare("SELECT * FROM library");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(db::note_from(s), (LibraryNote{1, 1, "T", "B", "a b", "ada", "t"}));
  // Here tags is left out. The note reader throws on that, whereas the agent reader takes a
  // missing merged column as an empty list.
  auto partial = db.prepare("SELECT id, tolvet_id, title, body, author, created_at FROM library");
  ASSERT_TRUE(partial.step());
  EXPECT_THROW(db::note_from(partial), Error);
}

TEST(RecordJson, SmallRecordsWriteEveryMember) {
  // The -2 is given as an integer but lands in a floating-point member, so it is written as -2.0.
  EXPECT_EQ(json::dump(OJson(TolvetRow{1, "Brook", 1.5, -2, "t", 0})),
            R"({"id":1,"name":"Brook","x":1.5,"z":-2.0,"created_at":"t","seed":0})");
  EXPECT_EQ(json::dump(OJson(SessionRow{4, 2, "s", std::nullopt, "", 0})),
            R"({"id":4,"agent_id":2,"started_at":"s","ended_at":null,"title":"","count":0})");
  EXPECT_EQ(json::dump(OJson(CallInfo{"ada", "rehearsal", 120, 0.25, 900, "t"})),
            R"({"agent":"ada","model":"rehearsal","tokens":120,"cost":0.25,"ms":900,"at":"t"})");
  // Written through Json, so cost comes before tokens, although the initialiser gives 3 calls, 40
  // tokens and then the cost.
  EXPECT_EQ(json::dump(Json(AgentSpend{3, 40, 0.5})), R"({"calls":3,"cost":0.5,"tokens":40})");
  EXPECT_EQ(json::dump(OJson(LibraryNote{1, 2, "T", "B", "", "ada", "t"})),
            R"({"id":1,"tolvet_id":2,"title":"T","body":"B","tags":"","author":"ada","created_at":"t"})");
}

TEST(AgentStateTest, NamesLabelsAndReading) {
  struct Case {
    AgentState state;
    const char* name;
    const char* label;
  };
  // The name is what JSON carries and what reading accepts; the label is separate text that cannot
  // be derived from it, as "Halted (budget)" shows.
  const Case cases[] = {
      {AgentState::at_rest, "at_rest", "At rest"},
      {AgentState::thinking, "thinking", "Thinking"},
      {AgentState::working, "working", "Working"},
      {AgentState::waiting_on_you, "waiting_on_you", "Waiting on you"},
      {AgentState::halted, "halted", "Halted (budget)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.label(), c.label);
    EXPECT_EQ(Json(c.state), c.name);
    EXPECT_EQ(Json(c.state.value), c.name);  // the bare enumerator writes its name, not a number
    EXPECT_EQ(Json(c.name).get<AgentState>(), c.state);
  }
  struct Bad {
    Json value;
    const char* want;
  };
  // Names are matched with case, so "Working" is as unknown as "asleep". A value that is not a
  // string gets a different message, which names the type it found.
  const Bad bad[] = {
      {"asleep", "unknown variant `asleep`, expected one of `at_rest`, `thinking`, `working`, `waiting_on_you`, "
                 "`halted`"},
      {"Working", "unknown variant `Working`, expected one of `at_rest`, `thinking`, `working`, `waiting_on_you`, "
                  "`halted`"},
      {3, "invalid type: integer `3`, expected variant identifier"},
      {nullptr, "invalid type: null, expected variant identifier"},
  };
  for (const auto& b : bad) {
    try {
      (void)b.value.get<AgentState>();
      ADD_FAILURE() << "read " << b.value.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), b.want);
    }
  }
}

}  // namespace
}  // namespace tolvet
