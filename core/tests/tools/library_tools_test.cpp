#include "agents_home.hpp"
#include "pricing/model.hpp"
#include "tools/executor.hpp"
#include "tools/library.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;
using providers::ChatRequest;
using providers::ChatResponse;

namespace {

class LibraryToolsTest : public AgentsHomeTest {
 protected:
  void start(const std::function<void(EngineOptions&)>& more = {}) {
    open([&](EngineOptions& o) {
      o.hooks.chat = [this](const Settings&, const ChatRequest& req) {
        asked.push_back(req);
        ChatResponse r;
        r.blocks = {Block::Text{"Bevy is written "}, Block::Text{"in Rust (#1)."}};
        r.stop_reason = "end_turn";
        r.input_tokens = 300;
        r.output_tokens = 20;
        return r;
      };
      o.hooks.in_temporary_chat = [this](const Tolvet&, std::int64_t) { return temporary; };
      if (more) more(o);
    });
    boss = mayor();
  }
  tools::ToolOutcome run(const AgentRow& who, std::string_view tool, const Json& input) {
    return tools::run_inner(engine(), who, tool, input, {});
  }
  std::int64_t lumber() {
    const std::int64_t place = town();
    return engine().db()->stock(place).lumber;
  }

  std::vector<ChatRequest> asked;
  bool temporary = false;
  AgentRow boss;
};

}  // namespace

TEST_F(LibraryToolsTest, FilingTheSameNoteTwiceRewardsItOnce) {
  start();
  auto events = engine().subscribe();
  auto turn = engine().begin_turn(boss.id, MessageOrigin::human(), std::nullopt, {});
  ASSERT_TRUE(turn);
  tools::ToolOutcome first = run(boss, "library_file", Json{{"title", "Facts: Bevy"}, {"body", "- It is written in Rust."}, {"tags", "bevy, facts"}});
  tools::ToolOutcome again = run(boss, "library_file", Json{{"title", "facts:   BEVY"}, {"body", "-  it is written in rust."}});
  auto notes = engine().db()->library_search(boss.tolvet_id, "", 8);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(first, tools::ok("Filed as #" + std::to_string(notes[1].id) + ": Facts: Bevy"));
  EXPECT_EQ(again, tools::ok("Filed as #" + std::to_string(notes[0].id) + ": facts:   BEVY"));
  EXPECT_NE(notes[0].id, notes[1].id);
  EXPECT_EQ(notes[1].author, "mayor");
  EXPECT_EQ(notes[1].tags, "bevy, facts");
  EXPECT_EQ(lumber(), 1);
  EXPECT_EQ(engine().db()->milestone_count(turn->second), 1);
  auto told = only<ev::Library>(drain(events));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].tolvet_id, boss.tolvet_id);
  // Filing in an unmarked turn leaves the note unmarked.
  EXPECT_EQ(engine().db()->kv_get("library_read:" + std::to_string(notes[0].id)), std::nullopt);
}

TEST_F(LibraryToolsTest, SearchListsSnippetsBestFirstOrTheNewest) {
  start();
  EXPECT_EQ(run(boss, "library_search", Json{{"query", "anything"}}), tools::ok("Nothing in the library on that yet."));
  const std::string long_body = "line one\nline two " + std::string(200, 'z');
  for (int i = 1; i <= 10; ++i)
    run(boss, "library_file", Json{{"title", "Note " + std::to_string(i)}, {"body", i == 3 ? long_body : "plain body"}});
  tools::ToolOutcome newest = run(boss, "library_search", Json{{"query", 42}});
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= newest.text.size();) {
    auto nl = newest.text.find('\n', at);
    lines.push_back(newest.text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "#10 Note 10 (by mayor): plain body");
  EXPECT_EQ(lines[7], "#3 Note 3 (by mayor): " + model::clip("line one line two " + std::string(200, 'z'), 120));

  EXPECT_EQ(run(boss, "library_search", Json{{"query", "ZZZ two"}}).text,
            "#3 Note 3 (by mayor): " + model::clip("line one line two " + std::string(200, 'z'), 120));
}

TEST_F(LibraryToolsTest, ReadShowsANoteOfAnySettlementByNumber) {
  start();
  std::int64_t far_town = engine().db()->create_tolvet("Elsewhere", 1, 1);
  std::int64_t id = engine().db()->library_add(far_town, "Far facts", "body\ntwo", "far", "someone");
  EXPECT_EQ(run(boss, "library_read", Json{{"id", id}}),
            tools::ok("#" + std::to_string(id) + " Far facts\ntags: far\nby someone\n\nbody\ntwo"));
  struct Case {
    Json input;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{Json{{"id", 0}}, "no note #0"},
                                         {Json{{"id", -3}}, "no note #-3"},
                                         {Json{{"id", std::to_string(id)}}, "no note #0"},
                                         {Json{{"id", 1.5}}, "no note #0"},
                                         {Json{{"id", 99999}}, "no note #99999"}}) {
    EXPECT_EQ(run(boss, "library_read", c.input), tools::err(c.text)) << c.input.dump();
  }
}

TEST_F(LibraryToolsTest, BookkeeperWithoutAModelQuotesTheNotes) {
  start();
  EXPECT_EQ(run(boss, "bookkeeper", Json{{"question", "bevy"}}),
            tools::ok("The bookkeeper finds nothing in the library on that."));
  const std::string big(1600, 'b');
  std::int64_t a = engine().db()->library_add(boss.tolvet_id, "Bevy facts", "Bevy is an engine " + big, "", "x");
  EXPECT_EQ(tools::bookkeeper_model(engine(), boss), "rehearsal");
  tools::ToolOutcome out = run(boss, "bookkeeper", Json{{"question", "Key facts about Bevy"}});
  EXPECT_EQ(out, tools::ok("From the library:\n" +
                           model::clip("#" + std::to_string(a) + " Bevy facts\n" +
                                           model::clip("Bevy is an engine " + big, 1500),
                                       1800)));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(engine().db()->one<std::int64_t>("SELECT COUNT(*) FROM calls"), 0);
}

TEST_F(LibraryToolsTest, BookkeeperAsksOneSmallModelCall) {
  struct Case {
    bool anthropic;
    std::string caller_model;
    std::string chosen;
  };
  bool anthropic = false;
  start([&](EngineOptions& o) {
    o.hooks.configured = [&](const Settings&, const std::string& m) { return anthropic && m == "claude-haiku-5-5"; };
  });
  engine().db()->library_add(boss.tolvet_id, "Bevy facts", "Bevy is written in Rust.", "", "x");
  engine().db()->library_add(boss.tolvet_id, "Other", "Nothing to see.", "", "x");
  for (const Case& c : std::vector<Case>{{false, "ollama:llama3", "ollama:llama3"},
                                         {true, "ollama:llama3", "claude-haiku-5-5"},
                                         {true, "gpt-5", "claude-haiku-5-5"}}) {
    SCOPED_TRACE(c.caller_model);
    anthropic = c.anthropic;
    asked.clear();
    AgentRow caller = boss;
    caller.model = c.caller_model;
    EXPECT_EQ(tools::bookkeeper(engine(), caller, Json{{"question", "Bevy language?"}}),
              tools::ok("Bevy is written in Rust (#1)."));
    ASSERT_EQ(asked.size(), 1u);
    const ChatRequest& r = asked[0];
    EXPECT_EQ(r.model, c.chosen);
    EXPECT_EQ(r.agent, "bookkeeper");
    EXPECT_EQ(r.system,
              "You are the wendle's bookkeeper. Answer the question in at most four short sentences using only the "
              "library notes given. Cite note numbers like #3. If the notes don't say, reply 'Not in the library.'");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].role, "user");
    ASSERT_EQ(r.messages[0].blocks.size(), 1u);
    EXPECT_EQ(std::get<Block::Text>(r.messages[0].blocks[0].v).text,
              "Library notes:\n\n#1 Bevy facts\nBevy is written in Rust.\n\nQuestion: Bevy language?");
    EXPECT_TRUE(r.tools.empty());
    EXPECT_EQ(r.effort, "low");
    EXPECT_EQ(r.temperature, 0.0);
    EXPECT_EQ(r.max_tokens, 1024u);
    EXPECT_FALSE(r.stream);
    EXPECT_EQ(engine().db()->one<std::string>("SELECT model FROM calls ORDER BY id DESC LIMIT 1"), c.chosen);
  }
  // A caller not on a local model, without an Anthropic key, gets the notes without a call.
  anthropic = false;
  asked.clear();
  AgentRow caller = boss;
  caller.model = "gpt-5";
  EXPECT_TRUE(tools::bookkeeper(engine(), caller, Json{{"question", "Bevy"}}).text.starts_with("From the library:\n"));
  EXPECT_TRUE(asked.empty());
}

TEST_F(LibraryToolsTest, NotesAppendOrReplace) {
  start();
  auto events = engine().subscribe();
  struct Case {
    Json input;
    std::string notes;
  };
  const std::vector<Case> cases = {
      {Json{{"body", "first"}, {"mode", "append"}}, "first"},
      {Json{{"body", "second"}, {"mode", "append"}}, "first\nsecond"},
      {Json{{"body", "fresh"}, {"mode", "Append"}}, "fresh"},
      {Json{{"body", "more"}, {"mode", "append"}}, "fresh\nmore"},
      {Json{{"body", "only this"}}, "only this"},
      {Json{{"body", 12}, {"mode", "replace"}}, ""},
      {Json{{"body", "after empty"}, {"mode", "append"}}, "after empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(run(boss, "notes_write", c.input), tools::ok("Notes saved."));
    EXPECT_EQ(engine().db()->notes(boss.id), c.notes);
  }
  auto told = only<ev::Notes>(drain(events));
  ASSERT_EQ(told.size(), cases.size());
  EXPECT_EQ(told[0].agent_id, boss.id);
}

TEST_F(LibraryToolsTest, ATemporaryChatKeepsNothing) {
  start();
  engine().db()->set_notes(boss.id, "kept");
  temporary = true;
  const std::string refusal = "this is a temporary chat: nothing from it is kept, so nothing can be filed or noted";
  EXPECT_EQ(run(boss, "library_file", Json{{"title", "t"}, {"body", "b"}}), tools::err(refusal));
  EXPECT_EQ(run(boss, "notes_write", Json{{"body", "x"}}), tools::err(refusal));
  EXPECT_EQ(engine().db()->library_count(boss.tolvet_id), 0);
  EXPECT_EQ(engine().db()->notes(boss.id), "kept");
  EXPECT_EQ(lumber(), 0);
}

// Without a conversations module, the store's own flag on the conversation tells a temporary chat.
class TemporaryFlagTest : public AgentsHomeTest {};

TEST_F(TemporaryFlagTest, TheConversationsFlagIsRead) {
  const AgentRow m = mayor();
  EXPECT_FALSE(engine().in_temporary_chat(m.id));
  std::int64_t conversation = engine().db()->current_conversation(m.id);
  engine().db()->run("UPDATE conversations SET temporary=1 WHERE id=?", conversation);
  EXPECT_TRUE(engine().in_temporary_chat(m.id));
  EXPECT_TRUE(tools::run_inner(engine(), m, "notes_write", Json{{"body", "x"}}, {}).is_error);
}
