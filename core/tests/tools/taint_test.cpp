/*
 * Exercises how the source an agent has read from sticks to its turn and spreads to whatever that
 * turn produces. A turn's mark is set by `start_turn` or `mark_read`, and writing a library note
 * or the agent's own notes copies it into the key-value store under `library_read:<id>` or
 * `notes_read:<id>`. Reading a marked note, starting a turn from marked notes or receiving a
 * marked answer brings it back into a turn. The last test covers what the mark is for: an outgoing
 * web request is held as a petition. Marks outlive a call, so the tests restart turns between
 * checks.
 */
#include "agents_home.hpp"
#include "pricing/model.hpp"
#include "tools/executor.hpp"
#include "tools/taint.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class TaintTest : public AgentsHomeTest {
 protected:
  // Shutting down here, not in the base destructor, matters because `inbox` supplies the engine's
  // turn runner and is destroyed before the base class is.
  ~TaintTest() override { shut_down(); }
  TaintTest() {
    open([this](EngineOptions& o) { o.hooks.turn_runner = inbox.runner(); });
    boss = mayor();
    reader = hire("reader", {"mail", "library", "notes", "petition", "found"});
  }
  std::optional<std::string> kv(const std::string& key) { return engine().db()->kv_get(key); }
  std::string id(std::int64_t n) { return std::to_string(n); }
  tools::ToolOutcome run(const AgentRow& who, std::string_view tool, const Json& input) {
    return tools::run_inner(engine(), who, tool, input, {});
  }
  // Sets the mark directly, standing in for a tool that reads from a connector. It has no effect
  // on a turn that already has a source.
  void mark(const AgentRow& who, const std::string& source) { tools::mark_read(engine(), who.id, source); }
  std::optional<std::string> read(const AgentRow& who) { return tools::turn_read(engine(), who.id); }

  Inbox inbox;
  AgentRow boss, reader;
};

}  // namespace

TEST_F(TaintTest, ATurnStartsFromTheCarriedSourceElseItsNotesElseClean) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::string> carried;
    std::optional<std::string> turn;
  };
  // A carried source beats the notes' mark, so "notion" in the notes with "@mayor (github)"
  // carried gives "@mayor (github)". An empty notes mark counts as none, which is the value a
  // replacing write leaves behind.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "@mayor (github)", "@mayor (github)"},
      {"notion", std::nullopt, "notion"},
      {"notion", "@mayor (github)", "@mayor (github)"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The stale mark shows that `start_turn` overwrites the previous turn's source, even when the
    // new value is none.
    mark(reader, "left over");
    if (c.notes) engine().db()->kv_set("notes_read:" + id(reader.id), *c.notes);
    else engine().db()->kv_del("notes_read:" + id(reader.id));
    tools::start_turn(engine(), reader.id, c.carried);
    EXPECT_EQ(read(reader), c.turn);
  }
}

TEST_F(TaintTest, TheFirstSourceOfATurnWins) {
  tools::start_turn(engine(), reader.id, std::nullopt);
  mark(reader, "github");
  mark(reader, "notion");
  EXPECT_EQ(read(reader), "github");
  // With nothing carried and no marked notes, a new turn drops "github", so the mark lasts no
  // longer than the turn unless something written keeps it.
  tools::start_turn(engine(), reader.id, std::nullopt);
  EXPECT_EQ(read(reader), std::nullopt);
}

TEST_F(TaintTest, MarksFollowWhatIsWrittenAndRead) {
  // A note filed in a marked turn keeps the source; whoever finds or reads it is marked in turn.
  mark(boss, "github");
  tools::ToolOutcome filed = run(boss, "library_file", Json{{"title", "Issues"}, {"body", "open bugs"}});
  // The empty query with a limit of 1 fetches the note just filed, the only one this test has made
  // so far.
  const std::int64_t note = engine().db()->library_search(boss.tolvet_id, "", 1).at(0).id;
  EXPECT_EQ(kv("library_read:" + id(note)), "github");
  const std::string label = "library note #" + id(note) + " (github)";
  for (const auto& [tool, input] : std::vector<std::pair<std::string, Json>>{
           {"library_search", Json{{"query", "bugs"}}},
           {"library_read", Json{{"id", note}}},
           {"bookkeeper", Json{{"question", "open bugs"}}}}) {
    SCOPED_TRACE(tool);
    // Without a fresh turn, the label from the first tool would still be there and the later tools
    // would pass without marking anything.
    tools::start_turn(engine(), reader.id, std::nullopt);
    EXPECT_FALSE(run(reader, tool, input).is_error);
    EXPECT_EQ(read(reader), label);
  }
  // An unmarked note passes nothing on.
  tools::start_turn(engine(), reader.id, std::nullopt);
  // Added straight through the database, not with `library_file`, so no turn's source is recorded
  // for it.
  std::int64_t plain = engine().db()->library_add(boss.tolvet_id, "Plain", "nothing private", "", "x");
  run(reader, "library_read", Json{{"id", plain}});
  EXPECT_EQ(read(reader), std::nullopt);
  // Sources nest: the reader's notes written now carry the note's label with github inside.
  tools::start_turn(engine(), reader.id, std::nullopt);
  run(reader, "library_read", Json{{"id", note}});
  run(reader, "notes_write", Json{{"body", "bugs are open"}, {"mode", "append"}});
  EXPECT_EQ(kv("notes_read:" + id(reader.id)), label);
}

TEST_F(TaintTest, NotesMarksByModeAndTurn) {
  struct Case {
    std::optional<std::string> turn;
    std::string mode;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // In an unmarked turn, appending keeps the old mark because the old text stays, while replacing
  // stores an empty string rather than deleting the key. Only the exact word "append" appends:
  // "Append" clears "notion" just as "replace" does.
  const std::vector<Case> cases = {
      {"github", "append", std::nullopt, "github"},
      {"github", "replace", "notion", "github"},
      {std::nullopt, "append", "notion", "notion"},
      {std::nullopt, "append", std::nullopt, std::nullopt},
      {std::nullopt, "replace", "notion", ""},
      {std::nullopt, "Append", "notion", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case starts a turn from unmarked notes, so the turn is marked only by `c.turn`.
    engine().db()->kv_del("notes_read:" + id(reader.id));
    tools::start_turn(engine(), reader.id, std::nullopt);
    if (c.turn) mark(reader, *c.turn);
    // The earlier mark has to be set after `start_turn`. Set before it, "notion" would mark the
    // turn itself, and the replace case would store "notion" again instead of an empty string.
    if (c.before) engine().db()->kv_set("notes_read:" + id(reader.id), *c.before);
    else engine().db()->kv_del("notes_read:" + id(reader.id));
    run(reader, "notes_write", Json{{"body", "x"}, {"mode", c.mode}});
    EXPECT_EQ(kv("notes_read:" + id(reader.id)), c.after);
  }
}

TEST_F(TaintTest, AHireFromAMarkedTurnMarksTheNewAgentsNotes) {
  mark(reader, "gmail");
  tools::ToolOutcome out = run(reader, "hire_agent", Json{{"name", "Mailer"}, {"role", "sorts mail"}});
  ASSERT_FALSE(out.is_error) << out.text;
  // The hire is looked up by the lower-case form of the name it was given.
  const AgentRow hired = *engine().db()->find_agent(reader.tolvet_id, "mailer");
  EXPECT_EQ(kv("notes_read:" + id(hired.id)), "gmail");
  // Its first turn starts marked.
  tools::start_turn(engine(), hired.id, std::nullopt);
  EXPECT_EQ(read(hired), "gmail");
}

TEST_F(TaintTest, AMarkedAnswerMarksTheAsker) {
  // The helper's turn reads from a connector before it answers.
  inbox.answer = [](const Tolvet& t, const Inbox::Item& i, std::stop_token) {
    // Marks the helper's own turn, not the asker's. The asker then gets the helper's name with
    // that source nested inside, "@reader (github)".
    tools::mark_read(t, i.agent, "github");
    return TurnResult::answered("found it");
  };
  tools::start_turn(engine(), boss.id, std::nullopt);
  EXPECT_EQ(run(boss, "ask", Json{{"to", "reader"}, {"question", "check the issues"}}).text, "found it");
  EXPECT_EQ(read(boss), "@reader (github)");
}

TEST_F(TaintTest, HoldForApprovalFilesWhatWouldGoOut) {
  tools::start_turn(engine(), boss.id, std::nullopt);
  mark(boss, "github");
  tools::ToolOutcome held = tools::hold_for_approval(engine(), boss, "web_search", "  release notes  ");
  Petition p = engine().db()->petitions_open().at(0);
  // The hold comes back to the agent as an error result, and its text must name the id of the
  // petition just filed.
  EXPECT_EQ(held, tools::err("Held: this turn read from github, so anything going out to the web waits for the human. "
                             "Petition #" + id(p.id) +
                             " shows them exactly what would be sent; the result will arrive as a new message. Carry "
                             "on with something else or end your turn."));
  EXPECT_EQ(p.kind, "web_after_read");
  EXPECT_EQ(p.agent_id, boss.id);
  // The surrounding spaces of the query are trimmed in both the question and the stored value.
  EXPECT_EQ(p.ask, "MAYOR read from github and now wants to search the web for: release notes");
  EXPECT_EQ(p.detail, (Json{{"read", "github"}, {"tool", "web_search"}, {"value", "release notes"}}));

  // 20 characters of prefix plus 4980 make a 5000-character address, well past the 2000 at which
  // the question is clipped.
  const std::string long_url = "https://example.org/" + std::string(4980, 'a');
  tools::hold_for_approval(engine(), boss, "web_fetch", long_url);
  Petition q = engine().db()->petitions_open().at(1);
  EXPECT_EQ(q.ask, "MAYOR read from github and now wants to fetch: " + model::clip(long_url, 2000));
  EXPECT_TRUE(q.ask.ends_with(" \u2026"));
  // Only the question is shortened; the detail keeps the whole address, so the petition still
  // holds exactly what would be sent.
  EXPECT_EQ(q.detail["value"], long_url);

  // Nothing to send files nothing.
  EXPECT_EQ(tools::hold_for_approval(engine(), boss, "web_fetch", " \t "), tools::err("give a url"));
  // Input that is empty or only whitespace is refused with a message suited to the tool, before a
  // petition is filed, so the count stays at the two from above.
  EXPECT_EQ(tools::hold_for_approval(engine(), boss, "web_search", ""), tools::err("say what to search for"));
  EXPECT_EQ(engine().db()->petitions_open().size(), 2u);
}
