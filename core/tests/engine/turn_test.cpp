/*
 * Runs whole agent turns with the model call replaced by a function of the test, then checks what
 * the turn left behind: its result, the stored chat, the events, the spending and the keys kept
 * for the session. A test opens the engine through the fixture, subscribes before the turn if it
 * looks at events, and reads the store once the turn has returned. Smaller tests check the
 * batching of streamed text, the tool gate, the reading of tool arguments and the exact system
 * prompt.
 */
#include "providers/rehearsal.hpp"
#include "providers/route.hpp"
#include "temp_home.hpp"
#include "event_drain.hpp"
#include "model_replies.hpp"
#include "engine/engine.hpp"
#include "engine/local_first.hpp"
#include "engine/turn.hpp"
#include "tools/catalogue.hpp"
#include "tools/executor.hpp"
#include "patience.hpp"
#include "give_up.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;
using providers::ChatRequest;
using providers::ChatResponse;

namespace {

// Unsets the variables for keys and starters before a test opens the engine, so that the settings
// of the computer running the tests don't reach it. The tests count on a Mayor whose model is
// "rehearsal".
class TurnTest : public HomeTest {
 protected:
  TurnTest()
      : no_anthropic_("ANTHROPIC_API_KEY", std::nullopt),
        no_openai_("OPENAI_API_KEY", std::nullopt),
        no_model_("TOLVET_STARTER_MODEL", std::nullopt),
        no_starters_("TOLVET_STARTERS", std::nullopt) {}

  // Shuts the engine down while the variables are still unset, since members go only after this
  // body. The engine is empty if no test step opened it. Locals of the test body that the chat
  // function refers to are already gone here, so no turn may still be under way when a test
  // returns.
  ~TurnTest() override {
    if (engine_) engine_->shutdown();
  }

  // Opens the engine with the model call scripted by `chat`.
  Tolvet& open(std::function<ChatResponse(const Settings&, const ChatRequest&)> chat,
               const std::function<void(EngineHooks&)>& more = {}) {
    EngineOptions o;
    o.start_clock = false;
    o.hooks.chat = std::move(chat);
    // Runs after the chat function is in place and before the options are moved into the engine,
    // so it can add hooks or replace that one.
    if (more) more(o.hooks);
    engine_ = Tolvet::open(Paths::resolve(), std::move(o));
    return *engine_;
  }

  // Needs open() first. The row is a copy: a later change in the store does not show in it, and a
  // change to it counts only after update_agent.
  AgentRow mayor() {
    const std::int64_t place = engine_->current_tolvet();
    return engine_->db()->mayor(place);
  }

  // Reads the current session only. After a rotation the messages of the earlier session are no
  // longer among them, which the rotation test relies on.
  std::vector<MessageRow> stored(std::int64_t agent_id) {
    auto db = engine_->db();
    return db->messages(db->current_session(agent_id));
  }


  std::optional<Tolvet> engine_;

 private:
  ScopedEnv no_anthropic_, no_openai_, no_model_, no_starters_;
};

// A model that answers from a list and keeps every request it was given.
struct Script {
  // Answers are taken from the front, one for each call. A request is recorded before the answer
  // is looked up, so the count of requests includes a call that then fails for want of an answer.
  std::deque<ChatResponse> answers;
  std::vector<ChatRequest> seen;
  std::function<ChatResponse(const Settings&, const ChatRequest&)> fn() {
    // Holds a pointer to this script, which must therefore stay alive and in place for as long as
    // the engine may call the function.
    return [this](const Settings&, const ChatRequest& req) {
      ChatRequest copy = req;
      // The stream function belongs to the call under way, so the kept copy goes without it and
      // holds only the data to compare.
      copy.stream = nullptr;
      seen.push_back(copy);
      // An empty list is also how a test gets a failing model call: the turn ends with this text
      // as its error.
      if (answers.empty()) throw Error("no answer scripted");
      ChatResponse r = answers.front();
      answers.pop_front();
      for (const auto& b : r.blocks)
        if (const auto* t = b.as<Block::Text>(); t && req.stream) req.stream(t->text);
      return r;
    };
  }
};


// Throws when the message has no such block or when the block is not text, so a wrong shape fails
// the test instead of reading something else.
const Block::Text& text_block(const MessageRow& m, std::size_t i = 0) { return std::get<Block::Text>(m.blocks.at(i).v); }

TEST_F(TurnTest, HelloToTheMayorOnTheRehearsalModel) {
  // The real routing and rehearsal model, with its waits recorded instead of slept.
  std::vector<long> waits;
  Tolvet& t = open([&](const Settings& s, const ChatRequest& req) {
    providers::Clients clients;
    // Only the rehearsal client is replaced, and by the real one with its two outside inputs
    // fixed: waits are noted down and the number source returns a constant, so the run is quick
    // and repeatable.
    clients.rehearsal = [&](const ChatRequest& r) {
      return providers::rehearsal::chat(
          r, {[&](std::chrono::milliseconds d, std::stop_token) { waits.push_back(d.count()); }, [] { return 450u; }});
    };
    http::Client client;
    return providers::chat(client, s, req, clients);
  });
  const AgentRow m = mayor();
  ASSERT_EQ(m.model, "rehearsal");
  auto events = t.subscribe();

  TurnResult r = t.run_turn(m.id, MessageOrigin::human(), "hello", {}, std::nullopt, {});
  ASSERT_EQ(r.kind, TurnResult::Kind::answer) << (r.error ? r.error->text() : "");
  // Written out whole because the streamed text is compared with it too, and its number of words
  // gives the expected number of waits below.
  const std::string noted =
      "Noted: \"hello\". I can't answer that yet: no AI is connected, so I'm a scripted stand-in. Connect the Claude, "
      "ChatGPT or Gemini plan you already have (SETTINGS \u2192 Accounts \u2192 Set up and sign in), or add an API "
      "key there, and I'll answer for real. Until then, try \"Write a 200-word post about the Bevy engine\" to watch "
      "the village work.";
  EXPECT_EQ(r.text, noted);

  // The stored chat: the human's message with its decorated text and budget line, then the answer.
  auto msgs = stored(m.id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(msgs[0].kind, "human");
  EXPECT_EQ(msgs[0].text, "hello");
  EXPECT_EQ(msgs[0].peer, std::nullopt);
  EXPECT_EQ(text_block(msgs[0]).text,
            "[from the human] hello\n(wendle: $5.00 left of $5.00 today; you have spent $0.000)");
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[1].kind, "assistant");
  EXPECT_EQ(msgs[1].text, noted);

  // Events: both messages shown, the text streamed in growing wholes, then the end of the stream.
  auto all = drain(events);
  auto chats = only<ev::Chat>(all);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].items, msgs[0].chat_items());
  EXPECT_EQ(chats[1].items, msgs[1].chat_items());
  auto streams = only<ev::Stream>(all);
  // Each stream event carries the whole text so far, not just the new piece, so every event must
  // begin with the one before it and the last must equal the answer.
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back().text, noted);
  for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(streams[i].text.starts_with(streams[i - 1].text));
  EXPECT_EQ(only<ev::StreamEnd>(all).size(), 1u);
  ASSERT_EQ(only<ev::Spend>(all).size(), 1u);
  // Spaces plus one is the number of words, and adding 2 before dividing by 3 rounds up: 10 words
  // make (9 + 1 + 2) / 3 = 4 groups. There is one wait for each group and one more.
  const std::size_t groups = (std::count(noted.begin(), noted.end(), ' ') + 1 + 2) / 3;
  EXPECT_EQ(waits.size(), groups + 1);

  // The ledger holds one rehearsal call of the Mayor; the session keys are written.
  auto spend = t.db()->agent_spend_today(m.id);
  EXPECT_EQ(spend.calls, 1);
  EXPECT_GT(spend.cost, 0.0);
  auto ledger = t.db()->ledger_today();
  ASSERT_EQ(ledger.size(), 1u);
  const std::int64_t session = msgs[0].session_id;
  auto sys = t.db()->kv_get("sys:" + std::to_string(session));
  ASSERT_TRUE(sys);
  // The prompt kept under the session's id is the one the engine builds for this agent; later
  // turns of the session are compared with this key, not with a new build.
  EXPECT_EQ(*sys, t.build_system(m));
  EXPECT_EQ(t.db()->kv_get("tools:" + std::to_string(session)), json::dump(Json(m.tools)));
  auto ctx = t.db()->kv_get("ctx:" + std::to_string(session));
  ASSERT_TRUE(ctx);
  EXPECT_GT(std::stoull(*ctx), 600u);
}

// A refused tool does not end the turn. The refusal goes back to the model as an error result in a
// user message, and the model's second call gives the answer. The store then holds four messages:
// the incoming one, the tool call, its result and the answer.
TEST_F(TurnTest, ToolCallsGoThroughTheGateAndBackToTheModel) {
  Script script;
  script.answers = {calls("Mail", Json{{"to", "x"}}, "Let me see."), says("Done.")};
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  auto events = t.subscribe();
  TurnResult r = t.run_turn(m.id, MessageOrigin::agent(99, "scribe"), "check", {7}, std::nullopt, {});
  ASSERT_EQ(r.kind, TurnResult::Kind::answer);
  EXPECT_EQ(r.text, "Done.");

  auto msgs = stored(m.id);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].kind, "from");
  EXPECT_EQ(msgs[0].peer, "scribe");
  EXPECT_EQ(msgs[1].text, "Let me see.");
  EXPECT_EQ(msgs[1].blocks.size(), 2u);
  EXPECT_EQ(msgs[2].role, "user");
  EXPECT_EQ(msgs[2].kind, "tool");
  EXPECT_EQ(msgs[2].text, "");
  ASSERT_EQ(msgs[2].blocks.size(), 1u);
  EXPECT_EQ(msgs[2].blocks[0],
            Block(Block::ToolResult{"call_Mail", "Mail", "you do not have the Mail tool", true, std::nullopt}));
  EXPECT_EQ(msgs[3].text, "Done.");

  // What the model was given: the session's prompt and tools, the Mayor's effort, the history.
  ASSERT_EQ(script.seen.size(), 2u);
  const ChatRequest& second = script.seen[1];
  EXPECT_EQ(second.model, "rehearsal");
  EXPECT_EQ(second.agent, "mayor");
  EXPECT_EQ(second.effort, "medium");
  EXPECT_EQ(second.max_tokens, 8000u);
  EXPECT_EQ(second.temperature, std::nullopt);
  EXPECT_EQ(second.system, t.db()->kv_get("sys:" + std::to_string(msgs[0].session_id)));
  EXPECT_EQ(second.tools, tools::specs_for(m));
  // The second request holds all that was stored before its own answer: the incoming message, the
  // call and the result.
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(second.messages[2].blocks, msgs[2].blocks);

  auto all = drain(events);
  EXPECT_EQ(only<ev::Chat>(all).size(), 4u);
  EXPECT_EQ(only<ev::StreamEnd>(all).size(), 2u);
  // The activity is shown as the tool's name and summary even though the gate turns this tool
  // down.
  bool worked = false;
  for (const auto& s : only<ev::AgentStateChanged>(all))
    if (s.state == AgentState::working && s.activity == "Mail: " + model::tool_summary("Mail", Json{{"to", "x"}}))
      worked = true;
  EXPECT_TRUE(worked);
  EXPECT_EQ(t.db()->agent_spend_today(m.id).calls, 2);
}

TEST_F(TurnTest, FourteenCallsAtMost) {
  Script script;
  // More answers than the limit allows, so it is the limit that ends the turn and not an empty
  // script.
  for (int i = 0; i < 20; ++i) script.answers.push_back(calls("nothing_here", Json::object()));
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  auto events = t.subscribe();
  TurnResult r = t.run_turn(m.id, MessageOrigin::human(), "loop forever", {}, std::nullopt, {});
  const std::string stop = "I stopped after 14 steps without finishing. Ask me to continue if it's worth it.";
  ASSERT_EQ(r.kind, TurnResult::Kind::answer);
  EXPECT_EQ(r.text, stop);
  EXPECT_EQ(script.seen.size(), 14u);
  // The stop text is stored and shown like any answer.
  auto msgs = stored(m.id);
  // One incoming message, a call and a result for each of the 14 steps, and the stop text: 1 + 28
  // + 1 = 30.
  ASSERT_EQ(msgs.size(), 1u + 14 * 2 + 1);
  EXPECT_EQ(msgs.back().role, "assistant");
  EXPECT_EQ(msgs.back().text, stop);
  // The tools of the last step are still answered before the stop text is stored, so no tool call
  // stays in the session without its result.
  EXPECT_EQ(msgs[msgs.size() - 2].kind, "tool");
  auto chats = only<ev::Chat>(drain(events));
  ASSERT_FALSE(chats.empty());
  EXPECT_EQ(chats.back().items, msgs.back().chat_items());
  EXPECT_EQ(t.db()->agent_spend_today(m.id).calls, 14);
}

TEST_F(TurnTest, BlankAnswerIsNoAnswer) {
  Script script;
  script.answers = {says(" \n\t ")};
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  TurnResult r = t.run_turn(m.id, MessageOrigin::human(), "hm", {}, std::nullopt, {});
  EXPECT_EQ(r.text, "(no answer)");
  EXPECT_EQ(stored(m.id).back().text, " \n\t ");
}

// The human's message, written whole into the chat as the turn begins, waits while a request of a
// caller on this computer is answered, and is written and answered once that request ends.
TEST_F(TurnTest, TheHumansMessageIsWrittenAfterTheRequestsOfThisComputerUnderWay) {
  Script script;
  script.answers = {says("done")};
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  // The local request counts as under way for as long as this object lives. It is in an optional
  // so that the test can end it in the middle.
  std::optional<LocalTurn> local(std::in_place, t);
  // Needs a thread of its own, because run_turn does not return until the local request is over.
  auto turn = std::async(std::launch::async,
                         [&] { return t.run_turn(m.id, MessageOrigin::human(), "hello", {}, std::nullopt, {}); });
  GiveUpAfter limit(kPatience);
  // Ends when the turn is seen waiting, when it finishes without having waited, or when patience
  // runs out. The last two are caught by the check that follows, so an engine that does not wait
  // fails the test rather than hanging it.
  while (waiting_for_local_turns(t) == 0 && turn.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         !limit.token().stop_requested())
    std::this_thread::yield();
  ASSERT_EQ(waiting_for_local_turns(t), 1u) << "the turn did not wait for the local request";
  // Not even the incoming message may be written while the turn waits.
  EXPECT_TRUE(stored(m.id).empty());

  local.reset();
  const TurnResult r = turn.get();
  ASSERT_EQ(r.kind, TurnResult::Kind::answer) << (r.error ? r.error->text() : "");
  EXPECT_EQ(r.text, "done");
  const auto msgs = stored(m.id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, "hello");
  EXPECT_EQ(waiting_for_local_turns(t), 0u);
}

// The message is stored before the model is called, so it stays after the failure. The stream is
// ended although no text was shown, and a call without an answer costs nothing in the ledger.
TEST_F(TurnTest, FailedCallStoresNothingMoreAndEndsTheStream) {
  Script script;  // no answers: the call fails
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  auto events = t.subscribe();
  TurnResult r = t.run_turn(m.id, MessageOrigin::system(), "wake", {}, std::nullopt, {});
  ASSERT_EQ(r.kind, TurnResult::Kind::failure);
  EXPECT_EQ(r.error->text(), "no answer scripted");
  auto msgs = stored(m.id);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, "system");
  auto all = drain(events);
  EXPECT_EQ(only<ev::StreamEnd>(all).size(), 1u);
  EXPECT_TRUE(only<ev::Spend>(all).empty());
  EXPECT_EQ(t.db()->agent_spend_today(m.id).calls, 0);
}

TEST_F(TurnTest, SessionRotatesPastEightyThousandTokens) {
  Script script;
  // The number is the size reported for the call, and it is weighed at the start of the next turn.
  // The 80000 of the first turn keeps the second in the same session; the 80001 of the second
  // makes the third start a new one.
  script.answers = {says("one", 80000), says("two", 80001), says("three")};
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  auto events = t.subscribe();

  ASSERT_EQ(t.run_turn(m.id, MessageOrigin::human(), "a", {}, std::nullopt, {}).kind, TurnResult::Kind::answer);
  const std::int64_t first = t.db()->current_session(m.id);
  ASSERT_EQ(t.run_turn(m.id, MessageOrigin::human(), "b", {}, std::nullopt, {}).kind, TurnResult::Kind::answer);
  EXPECT_EQ(t.db()->current_session(m.id), first);  // 80000 is not past the limit
  EXPECT_TRUE(only<ev::Session>(drain(events)).empty());

  // The notes change while the old session is current. They must show up in the prompt of the
  // third turn, as a new session gets a newly built prompt.
  t.db()->set_notes(m.id, "new notes");
  ASSERT_EQ(t.run_turn(m.id, MessageOrigin::human(), "c", {}, std::nullopt, {}).kind, TurnResult::Kind::answer);
  const std::int64_t second = t.db()->current_session(m.id);
  EXPECT_NE(second, first);
  auto sessions = only<ev::Session>(drain(events));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].agent_id, m.id);
  auto sys = t.db()->kv_get("sys:" + std::to_string(second));
  ASSERT_TRUE(sys);
  EXPECT_TRUE(sys->ends_with("\nYour notes:\nnew notes\n"));
  EXPECT_EQ(script.seen[2].system, *sys);
  EXPECT_EQ(script.seen[2].messages.size(), 1u);
  // Only the third message and its answer are in the new session; the four before them stay in the
  // old one.
  EXPECT_EQ(stored(m.id).size(), 2u);
}

TEST_F(TurnTest, ToolsStayFrozenForTheSession) {
  Script script;
  script.answers = {says("first"), calls("notes_write", Json{{"body", "x"}}), says("ok")};
  Tolvet& t = open(script.fn());
  AgentRow m = mayor();
  ASSERT_EQ(t.run_turn(m.id, MessageOrigin::human(), "a", {}, std::nullopt, {}).kind, TurnResult::Kind::answer);
  // The change is made between two turns of one session. The tools shown to the model stay those
  // of the first turn, while the gate still turns down notes_write, which the changed row does not
  // grant.
  AgentRow changed = m;
  changed.tools = {"mail"};
  t.db()->update_agent(changed);
  ASSERT_EQ(t.run_turn(m.id, MessageOrigin::human(), "b", {}, std::nullopt, {}).kind, TurnResult::Kind::answer);
  EXPECT_EQ(script.seen[1].tools, script.seen[0].tools);
  EXPECT_EQ(script.seen[1].tools, tools::specs_for(m));
  auto msgs = stored(m.id);
  // The last message is the answer "ok", so the tool result is the one before it.
  const auto& res = std::get<Block::ToolResult>(msgs[msgs.size() - 2].blocks.at(0).v);
  EXPECT_EQ(res.content, "you do not have the notes_write tool");
  EXPECT_TRUE(res.is_error);
}

TEST_F(TurnTest, BudgetSpentDuringACallPausesBeforeTheNext) {
  Script script;
  // Ten million input tokens of the rehearsal price spend more than the day's $5.
  script.answers = {calls("nope", Json::object(), "", 10'000'000), says("never")};
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  TurnResult r = t.run_turn(m.id, MessageOrigin::human(), "spend", {}, std::nullopt, {});
  EXPECT_EQ(r.kind, TurnResult::Kind::paused);
  // The second answer stays in the script: the budget is looked at again before each further call,
  // not only as a turn begins.
  EXPECT_EQ(script.seen.size(), 1u);
  auto msgs = stored(m.id);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].kind, "tool");  // the call's tools still ran
  int budget = 0;
  // Each comparison adds 0 or 1, so this counts the budget petitions. The pause must open exactly
  // one.
  for (const auto& p : t.db()->petitions_open()) budget += p.kind == "budget";
  EXPECT_EQ(budget, 1);
  EXPECT_TRUE(t.halted());
}

TEST_F(TurnTest, CodingAgentModelsGoToThePlanTurn) {
  Script script;
  Tolvet& t = open(script.fn());
  AgentRow m = mayor();
  m.model = "claude-code:sonnet";
  // run_turn gets only the agent's id and reads the row from the store, so the changed model has
  // to be written there first.
  t.db()->update_agent(m);
  TurnResult r = t.run_turn(m.id, MessageOrigin::human(), "hi", {}, std::nullopt, {});
  ASSERT_EQ(r.kind, TurnResult::Kind::failure);
  EXPECT_EQ(r.error->text(), "claude-code:sonnet runs only as an agent, through Claude Code");
  // The scripted model is never asked, since the prefix of the model's name sends the turn another
  // way.
  EXPECT_TRUE(script.seen.empty());
  EXPECT_EQ(stored(m.id).size(), 1u);  // the message is stored first
}

TEST(StreamBatcher, AtMostOneEventPerHundredMilliseconds) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  std::vector<std::string> sent;
  // The batcher reads the time through a function, so the test moves its clock by changing `now`
  // and needs no sleep.
  StreamBatcher b([&](const std::string& s) { sent.push_back(s); }, [&] { return now; });
  std::string all;
  for (int i = 0; i < 25; ++i) {  // a piece every 10 ms
    // The clock moves before the piece arrives, so the first piece comes at 10 ms and the last at
    // 250 ms.
    now += milliseconds(10);
    all += std::to_string(i % 10);
    b.piece(std::to_string(i % 10));
  }
  b.close();
  // At 10 ms (at once), 110 ms, 210 ms, then the rest at the close.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "0");
  // By 110 ms eleven pieces have come. The event holds all of them, "01234567890", and not just
  // the ten since the last event.
  EXPECT_EQ(sent[1], all.substr(0, 11));
  EXPECT_EQ(sent[2], all.substr(0, 21));
  EXPECT_EQ(sent[3], all);

  std::vector<std::string> once;
  StreamBatcher one([&](const std::string& s) { once.push_back(s); }, [&] { return now; });
  // A first piece goes out at once, so the close finds nothing unsent and must not repeat it.
  one.piece("whole");
  one.close();
  EXPECT_EQ(once, (std::vector<std::string>{"whole"}));
}

TEST_F(TurnTest, ExecutorGate) {
  Tolvet& t = open(Script().fn());
  AgentRow a;
  a.id = 1;
  // These name groups of tools, while the cases below use the names of single tools. The names are
  // matched exactly: a capital letter or a trailing blank is enough to be refused, and the refusal
  // quotes the name as given, which is why "ask " leaves two blanks in its text.
  a.tools = {"mail", "petition", "web"};
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"Mail", "you do not have the Mail tool"},
      {"ask ", "you do not have the ask  tool"},
      {"hire_agent", "you do not have the hire_agent tool"},
      {"build", "you do not have the build tool"},
      {"shell", "you do not have the shell tool"},
      {"connector_write", "no connector called "},  // its own tool: the gate lets it through to its arm
  };
  for (const auto& c : cases) {
    // The arguments are empty, so connector_write gets past the gate and then fails on its own,
    // with an empty connector name at the end of its message.
    EXPECT_EQ(tools::run_inner(t, a, c.name, Json::object(), {}), tools::err(c.text)) << c.name;
  }
}

// A missing member, one of the wrong type or an input that is no object reads as empty text or as
// 0, and never throws. Callers therefore can't tell a missing number from a real 0.
TEST(ToolArgs, LenientReading) {
  const Json in = {{"s", "text"}, {"n", 5}, {"big", 18446744073709551615ull}, {"neg", -3}, {"f", 1.5}, {"null", nullptr}};
  EXPECT_EQ(tools::arg_text(in, "s"), "text");
  for (const char* m : {"n", "f", "null", "missing"}) EXPECT_EQ(tools::arg_text(in, m), "") << m;
  EXPECT_EQ(tools::arg_text(Json::array({"s"}), "s"), "");
  EXPECT_EQ(tools::arg_int(in, "n"), 5);
  EXPECT_EQ(tools::arg_int(in, "neg"), -3);
  // "big" is 2^64 - 1, which doesn't fit a signed 64-bit number. It must read as 0 and not wrap
  // round to -1.
  for (const char* m : {"big", "f", "s", "missing"}) EXPECT_EQ(tools::arg_int(in, m), 0) << m;
  EXPECT_EQ(tools::arg_int(Json("7"), "id"), 0);
}

TEST_F(TurnTest, UnicodeBlanksCountAsBlank) {
  // U+3000 (ideographic space) and U+2028 (line separator) are white space like a plain blank.
  const std::string blanks = "\u3000 \u2028\u00a0";
  Script script;
  script.answers = {says(blanks)};
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  TurnResult r = t.run_turn(m.id, MessageOrigin::human(), "hm", {}, std::nullopt, {});
  EXPECT_EQ(r.text, "(no answer)");
  t.db()->set_notes(m.id, blanks);
  EXPECT_TRUE(t.build_system(m).ends_with("\nYour notes:\n(empty)\n"));
  // The row `m` was read before the notes were set, so build_system has to take the notes from the
  // store. Wide blanks at both ends are trimmed and the text between them is kept.
  t.db()->set_notes(m.id, "\u3000kept\u3000");
  EXPECT_TRUE(t.build_system(m).ends_with("\nYour notes:\nkept\n"));
}

// Compares the whole prompt, so any change of its wording has to be made here as well. The parts
// come in a fixed order: the common head, the Mayor's part, the workspace, the neighbours, then
// the notes.
TEST_F(TurnTest, SystemPromptByteForByte) {
  Tolvet& t = open(Script().fn());
  const AgentRow m = mayor();
  // The path depends on the home made for this test, so it is asked of the engine instead of being
  // written out.
  const std::string ws = t.workspace(m).string();
  const std::string head =
      "You are MAYOR, an agent who lives in a cottage in the tolvet of Orvane. A tolvet is a small village of AI "
      "agents working for one human.\nYour role: " +
      m.role + "\n\n" + m.prompt +
      "\n\nHow the tolvet works:\n- Every agent keeps its own memory. Nobody sees your conversation unless you send "
      "it.\n- ask(to, question) when you need an answer back; send(to, message) for a one-way note. Pass short "
      "summaries, never transcripts.\n- The library is shared (0 notes now). File durable facts with library_file. "
      "Before fetching or re-reading anything, try library_search or bookkeeper.\n- Your NOTES (below) are your "
      "private scratchpad; keep them short.\n- If only the human can decide or provide something, use petition. "
      "Commands that reach beyond your sandbox become petitions automatically.\n- The whole tolvet shares one small "
      "daily budget, shown with each message. Be terse. Don't repeat work. Hand errands to the cheapest neighbour "
      "who can do them.\n";
  const std::string mayor_part =
      "\nYou are the Mayor: the human talks to you unless they pick someone else. Do small things yourself. When an "
      "errand needs a skill no neighbour has, hire_agent a specialist (it's ready once the human places its "
      "cottage), then ask it, and tell the human you did.\nWhen an errand is simple (a lookup, a short summary, a tidy-up) and the neighbour runs on "
      "a dear model, pass a cheaper model from the same provider in ask or send. The village keeps what that saves "
      "as coins, which pay for buildings and cottages. Never do it for work that needs the neighbour's full model.\n";
  // Checks the expected text itself: a slip in joining its pieces shows here, before the long
  // comparison below.
  ASSERT_EQ(mayor_part.size(), 566u);
  const std::string workspace = "\nYour workspace folder is " + ws + ". Shell commands run there with no network.\n";
  EXPECT_EQ(t.build_system(m), head + mayor_part + workspace + "\nNeighbours:\n(none yet)\n\nYour notes:\n(empty)\n");

  // Neighbours, another settlement, notes, a library note, and the other agent's own view.
  std::int64_t other = t.db()->create_tolvet("Harbour Town", 1, 1);
  std::int64_t scribe_id = t.db()->create_agent(m.tolvet_id, "scribe", "Writes.", "Be brief.", "gpt-5", {"net", "files"}, false);
  std::int64_t gone = t.db()->create_agent(m.tolvet_id, "gone", "Left.", "", "rehearsal", {}, false);
  // A removed agent must not be listed as a neighbour; the check of the prompt's end below would
  // fail if it were.
  t.db()->remove_agent(gone);
  t.db()->create_agent(other, "mayor", "Runs it.", "", "rehearsal", {}, true);
  t.db()->set_notes(m.id, "\n\n  keep it short \n ");
  t.db()->library_add(m.tolvet_id, "Title", "Body", "", "mayor");
  std::string full = t.build_system(m);
  EXPECT_NE(full.find("(1 notes now)"), std::string::npos);
  // The other settlement's name is put in lower case in the address and kept as written in the
  // description. The notes come last, with the blanks and line breaks around them trimmed.
  EXPECT_TRUE(full.ends_with(workspace + "\nNeighbours:\n- @scribe (gpt-5): Writes.\n\nOther wendles (reach them by "
                                         "road, sparingly):\n- @harbour town/mayor runs the wendle Harbour Town\n\nYour "
                                         "notes:\nkeep it short\n"));

  const AgentRow scribe = t.db()->agent(scribe_id);
  // An agent that is not the Mayor gets no Mayor's part, sees the Mayor as its neighbour, and is
  // told of network access because its tools include "net".
  std::string theirs = t.build_system(scribe);
  EXPECT_TRUE(theirs.starts_with("You are SCRIBE, an agent"));
  EXPECT_EQ(theirs.find("You are the Mayor"), std::string::npos);
  EXPECT_NE(theirs.find("\nYour workspace folder is " + t.workspace(scribe).string() +
                        ". Shell commands run there with network access.\n"),
            std::string::npos);
  EXPECT_NE(theirs.find("\nNeighbours:\n- @mayor (" + m.model + "): " + m.role + "\n"), std::string::npos);

  AgentRow plain = scribe;
  // Without "files" the workspace line goes away altogether, even though "net" is still there.
  plain.tools = {"net", "web"};
  EXPECT_EQ(t.build_system(plain).find("Your workspace folder"), std::string::npos);
}

TEST_F(TurnTest, TraceLineEvenWhenTheVariableIsEmpty) {
  ScopedEnv trace("TOLVET_TRACE", std::string());
  Script script;
  script.answers = {says("hi")};
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  ::testing::internal::CaptureStderr();
  t.run_turn(m.id, MessageOrigin::human(), "x", {}, std::nullopt, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[call] mayor rehearsal stop=end_turn in=100 out=10 cache_read=0 cache_write=0 "
                     "dropped_thinking=0\n"),
            std::string::npos)
      << err;
}

TEST_F(TurnTest, ErrandModelFromAnotherProviderIsIgnored) {
  Script script;
  script.answers = {says("mine")};
  Tolvet& t = open(script.fn());
  const AgentRow m = mayor();
  // The fifth argument is the model asked for with the errand. The agent runs on another
  // provider's model, so the request is passed over without an error and the agent's own model is
  // used.
  TurnResult r = t.run_turn(m.id, MessageOrigin::agent(5, "scribe"), "x", {5}, std::string("gpt-5-mini"), {});
  ASSERT_EQ(r.kind, TurnResult::Kind::answer);
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(script.seen[0].model, "rehearsal");
}

TEST_F(TurnTest, NeighboursOfTheTurnArePutIn) {
  Script script;
  script.answers = {says("a"), says("b")};
  Tolvet& t = open(script.fn(), [](EngineHooks& h) {
    // Takes the place of the agent's own model for the human's message, as the first recorded
    // request shows.
    h.chat_model = [](const Tolvet&, std::int64_t) { return std::optional<std::string>("ollama:tiny"); };
    h.with_shared_context = [](const Tolvet&, std::int64_t, std::int64_t, const std::string& text) {
      return text + "\n[shared]";
    };
    // Returns a picture whatever it is asked, so when the second message has none, that is the
    // engine's choice by sender and not the hook's.
    h.picture_blocks = [](const Tolvet&, std::int64_t, const std::string&) {
      return std::vector<Block>{Block::Image{"/tmp/p.png", "image/png", "p.png"}};
    };
  });
  const AgentRow m = mayor();
  t.run_turn(m.id, MessageOrigin::human(), "see (attachment #1)", {}, std::nullopt, {});
  t.run_turn(m.id, MessageOrigin::agent(5, "scribe"), "also (attachment #1)", {}, std::nullopt, {});
  ASSERT_EQ(script.seen.size(), 2u);
  EXPECT_EQ(script.seen[0].model, "ollama:tiny");
  auto msgs = stored(m.id);
  // Each turn stores its incoming message and an answer, so the second incoming message is at
  // index 2.
  ASSERT_EQ(msgs.size(), 4u);
  ASSERT_EQ(msgs[0].blocks.size(), 2u);  // the human's message gets its pictures
  EXPECT_TRUE(text_block(msgs[0]).text.ends_with("\n[shared]"));
  EXPECT_TRUE(msgs[0].blocks[1].as<Block::Image>());
  EXPECT_EQ(msgs[2].blocks.size(), 1u);  // another agent's does not
}

// Uses deliver instead of run_turn, so the agent's own loop takes the message up and the answer
// comes back through the reply slot.
TEST_F(TurnTest, MessageToTheMayorRunsThroughTheAgentLoop) {
  std::vector<long> waits;
  Tolvet& t = open([&](const Settings& s, const ChatRequest& req) {
    providers::Clients clients = providers::Clients::real();
    clients.rehearsal = [&](const ChatRequest& r) {
      return providers::rehearsal::chat(
          r, {[&](std::chrono::milliseconds d, std::stop_token) { waits.push_back(d.count()); }, [] { return 7u; }});
    };
    http::Client client;
    return providers::chat(client, s, req, clients);
  });
  const AgentRow m = mayor();
  Envelope e;
  e.reply = std::make_shared<ReplySlot>();
  e.text = "hello there";
  e.origin = MessageOrigin::human();
  e.epoch = t.epoch();
  // Keeps the slot in hand, because the envelope is moved away by the delivery.
  auto reply = e.reply;
  t.deliver(m.id, std::move(e));
  // The wait is bounded, so a lost message fails the test instead of hanging it. The store and
  // `waits` are read only after the reply is there, as the turn runs on another thread.
  ASSERT_EQ(reply->future().wait_for(kPatience), std::future_status::ready);
  ReplyResult r = reply->future().get();
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.text.starts_with("Noted: \"hello there\"."));
  auto msgs = stored(m.id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].text, r.text);
  EXPECT_EQ(t.db()->agent_spend_today(m.id).calls, 1);
  EXPECT_FALSE(waits.empty());
}

}  // namespace

// The turn fails because it was stopped, yet the model had already done the work, so the call and
// its 100 + 20 = 120 tokens must be in the ledger.
TEST_F(TurnTest, StopAsACallFinishesStillRecordsItsSpending) {
  std::stop_source stop;
  Tolvet& t = open([&](const Settings&, const ChatRequest&) {
    ChatResponse r = says("done");
    r.input_tokens = 100;
    r.output_tokens = 20;
    stop.request_stop();  // the stop comes while the answer is on its way back
    return r;
  });
  const AgentRow m = mayor();
  TurnResult r = t.run_turn(m.id, MessageOrigin::human(), "hello", {}, std::nullopt, stop.get_token());
  EXPECT_EQ(r.kind, TurnResult::Kind::failure);
  auto spend = t.db()->agent_spend_today(m.id);
  EXPECT_EQ(spend.calls, 1);
  EXPECT_EQ(spend.tokens, 120);
}

// However a streamed call ends, the text shown so far is closed with one "stream_end" after it.
TEST_F(TurnTest, EveryWayOutOfAStreamedCallEndsTheStream) {
  struct Case {
    const char* name;
    bool stop;    // the stop comes during the call
    bool throws;  // the call ends in an error
  };
  const Case cases[] = {
      {"stopped, the call breaks off", true, true},
      {"stopped, the answer still arrives", true, false},
      {"the call fails", false, true},
  };
  const Case* now = nullptr;
  std::stop_source stop;
  // One engine serves all the cases. The function looks at `now` and `stop` when it is called, so
  // both must be set before each turn starts.
  Tolvet& t = open([&](const Settings&, const ChatRequest& req) {
    // Some text is shown before the stop or the error, so each case has an open stream to end.
    req.stream("Half of a rep");
    if (now->stop) stop.request_stop();
    if (now->throws) throw Error("the connection dropped");
    return says("Half of a reply");
  });
  const AgentRow m = mayor();
  for (const Case& c : cases) {
    now = &c;
    // A stop once requested can't be taken back, so each case needs a new source.
    stop = std::stop_source();
    // A new subscription for each case keeps the events of the case before out of the count.
    auto events = t.subscribe();
    TurnResult r = t.run_turn(m.id, MessageOrigin::human(), "hello", {}, std::nullopt, stop.get_token());
    EXPECT_EQ(r.kind, TurnResult::Kind::failure) << c.name;
    const std::vector<Event> all = drain(events);
    // Positions in the list of events, with -1 for none seen. The end must come after the last
    // piece of text, so its position has to be the greater one.
    int last_stream = -1, end = -1, ends = 0;
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
      if (const auto* s = std::get_if<ev::Stream>(&all[i]); s && s->agent_id == m.id) last_stream = i;
      if (const auto* e = std::get_if<ev::StreamEnd>(&all[i]); e && e->agent_id == m.id) {
        end = i;
        ++ends;
        EXPECT_EQ(e->session_id, t.db()->current_session(m.id)) << c.name;
      }
    }
    EXPECT_GE(last_stream, 0) << c.name;
    EXPECT_EQ(ends, 1) << c.name;
    EXPECT_GT(end, last_stream) << c.name;
  }
}
