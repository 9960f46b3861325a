// The coding-agent turn: the draft relay on an injected clock, the keys, efforts and folders, and
// turns of the three programs (the fake program in their place) end to end through "say": the
// program's session stored and resumed, drafts before "stream_end", the reply stored and
// announced, the spending recorded; the budget, a stop while the program runs, an empty reply,
// a missing workspace and the trace line.
#include "agents_home.hpp"
#include "fake_cli.hpp"
#include "event_drain.hpp"
#include "mcp_client.hpp"
#include "rpc_calls.hpp"

#include "cli/hub.hpp"
#include "cli/turn.hpp"
#include "dispatch/hooks.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Wraps one line as a step that the fake program prints to its standard output, where a turn reads
// its events.
json out(const std::string& line) { return step("out", line); }

// Time here moves only when the test changes `now`. Both lambdas capture it by reference, so the
// relay and the recorded times share one clock and nothing depends on the machine's speed.
TEST(DraftRelay, SendsTheFirstAtOnceThenAtMostOneEvery100MsAndTheLastOnClose) {
  using Time = std::chrono::steady_clock::time_point;
  Time now{};
  std::vector<std::pair<std::string, long>> sent;
  // Each draft is recorded with the milliseconds since the clock's zero point, so the expected
  // list shows both what was sent and when.
  claude_code::DraftRelay relay([&](const std::string& d) { sent.emplace_back(d, (now - Time{}) / 1ms); },
                                [&] { return now; });
  // Drafts 10 ms apart for a quarter of a second.
  for (int i = 0; i <= 25; ++i) {
    // 26 drafts, from d0 at 0 ms to d25 at 250 ms. Those between two sends are held back and
    // replaced by newer ones, which is why d10 is the next to go out after d0.
    now = Time{} + i * 10ms;
    relay.draft("d" + std::to_string(i));
  }
  // d25 comes only 50 ms after d20 was sent, so it is still held back here. Closing sends it
  // without waiting for the rest of the interval; otherwise the last text would be lost.
  relay.close();
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, long>>{{"d0", 0}, {"d10", 100}, {"d20", 200}, {"d25", 250}}));

  // A draft after a long pause goes at once; a close with nothing held back sends nothing more.
  sent.clear();
  // The clock stood at 250 ms, so the next draft falls at 250 + 5000 = 5250.
  now += 5s;
  relay.draft("late");
  relay.close();
  // Closing twice must be harmless: the list below still has one entry.
  relay.close();
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, long>>{{"late", 5250}}));
}

TEST(PlanTurnParts, KeysEffortsAndFolders) {
  // Claude Code's keys start with "cc" while the other two use the provider's name as it is.
  // Stored sessions are found again by these exact strings, so changing a prefix would lose them.
  EXPECT_EQ(claude_code::session_key("claude-code", 42), "cc:42");
  EXPECT_EQ(claude_code::session_key("chatgpt", 42), "chatgpt:42");
  EXPECT_EQ(claude_code::session_key("gemini", 42), "gemini:42");
  // The number here is the agent's id, unlike in the keys above, which take the id of the chat
  // session.
  EXPECT_EQ(claude_code::private_folder("/home/d", "chatgpt", 7), fs::path("/home/d/accounts/chatgpt/7"));

  // An effort of the agent's own wins whatever its role. Without one, the mayor gets "medium" and
  // everyone else "low".
  struct Case {
    std::optional<std::string> own;
    bool mayor;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true, "medium"},
                                         {std::nullopt, false, "low"},
                                         {"high", true, "high"},
                                         {"max", false, "max"}}) {
    AgentRow a;
    a.effort = c.own;
    a.is_mayor = c.mayor;
    EXPECT_EQ(claude_code::effort_for(a), c.want);
  }
}

// The lines each program prints for one answer with two drafts.
struct Program {
  // `model` is what an agent is hired with; `provider` selects the output format below and is also
  // the name used for session keys and account folders.
  std::string model;
  std::string provider;
  // Builds the fake program's script for one turn. With an empty `session` the Codex and Gemini
  // scripts leave out the line that reports an id, while Claude Code's result line carries the
  // field in either case.
  json turn(const std::string& session, const std::string& reply) const {
    if (provider == "claude-code") {
      // Claude Code's deltas are pieces to be joined: "Draft " and "one" make the draft "Draft
      // one".
      auto delta = [](const std::string& t) {
        return json{{"type", "stream_event"},
                    {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", t}}}}}}
            .dump();
      };
      // The final line carries the reply, the session id, the cost and the usage together. The 12
      // input and 34 output tokens are the same for all three programs, so one expected sum of 46
      // fits each of them.
      json result{{"type", "result"},        {"result", reply},
                  {"is_error", false},       {"session_id", session},
                  {"total_cost_usd", 0.0123}, {"usage", {{"input_tokens", 12}, {"output_tokens", 34}}}};
      return json::array({out(delta("Draft ")), out(delta("one")), out(result.dump())});
    }
    if (provider == "chatgpt") {
      // Codex repeats the whole text of the message so far, so its second update says "Draft one"
      // where the other two programs send only "one".
      auto item = [](const std::string& type, const std::string& t) {
        return json{{"type", type}, {"item", {{"type", "agent_message"}, {"text", t}}}}.dump();
      };
      // Codex gets "-" as its last argument and so takes its prompt from standard input, hence the
      // stdin step at the head of its script.
      json steps = json::array({step("stdin", true)});
      if (!session.empty()) steps.push_back(out(json{{"type", "thread.started"}, {"thread_id", session}}.dump()));
      steps.push_back(out(item("item.updated", "Draft ")));
      steps.push_back(out(item("item.updated", "Draft one")));
      steps.push_back(out(item("item.completed", reply)));
      steps.push_back(out(R"({"type":"turn.completed","usage":{"input_tokens":12,"output_tokens":34}})"));
      return steps;
    }
    // Gemini CLI sends pieces too, but its result line holds no reply, so the answer has to be put
    // together from these messages.
    auto said = [](const std::string& t) {
      return json{{"type", "message"}, {"role", "assistant"}, {"content", t}, {"delta", true}}.dump();
    };
    json steps = json::array();
    if (!session.empty()) steps.push_back(out(json{{"type", "init"}, {"session_id", session}}.dump()));
    steps.push_back(out(said("Draft ")));
    steps.push_back(out(said("one")));
    // The tool call separates the draft from the answer. Text after it starts afresh, so the reply
    // is "The answer." and not "Draft oneThe answer.".
    steps.push_back(out(R"({"type":"tool_use","tool_name":"x"})"));
    steps.push_back(out(said(reply)));
    steps.push_back(out(R"({"type":"result","status":"success","stats":{"input_tokens":12,"output_tokens":34}})"));
    return steps;
  }
};

class PlanTurn : public AgentsHomeTest {
 protected:
  PlanTurn()
      : home_env_("HOME", (tmp_.path() / "home").string()),
        tmp_env_("TMPDIR", tmp_.path().string()),
        gemini_key_("GEMINI_API_KEY", "g-key"),
        codex_home_("CODEX_HOME", std::nullopt) {
    // The side calls "login" and "--help" get scripts of their own, so that they don't depend on
    // the script a test sets for the turn.
    fake.scenario_for("login", json::array());
    fake.scenario_for("--help", json::array({out("--output-format [choices: \"json\", \"stream-json\"]")}));
  }
  // The turn hook uses this object's mutex and results, which are destroyed before the base
  // class's destructor runs. The engine therefore has to be shut down here, while they still
  // exist.
  ~PlanTurn() override { shut_down(); }

  // Has to come first in every test, before an agent is hired. It wraps the turn runner so that
  // each finished turn's result is kept in `results_` and waiting tests are woken.
  Tolvet& start() {
    open([this](EngineOptions& o) {
      dispatch::install_program_hooks(o.hooks);
      o.hooks.turn_runner = [this](const Tolvet& t, std::int64_t agent, const MessageOrigin& origin,
                                   const std::string& text, const std::vector<std::int64_t>& chain,
                                   const std::optional<std::string>& model, std::stop_token stop) {
        Tolvet e = t;
        TurnResult r = e.run_turn(agent, origin, text, chain, model, stop);
        {
          // The lock covers only the append and is released before the notify, so a woken test
          // does not run straight into a held mutex.
          std::lock_guard lock(mu_);
          results_.push_back(r);
        }
        cv_.notify_all();
        return r;
      };
    });
    // `events_` is subscribed once the engine is open and gathers events until events() drains it.
    events_ = engine().subscribe();
    return engine();
  }

  // The placed flag is set straight in the database, so the row is read again at the end to return
  // the agent as it now stands.
  AgentRow hire_on(const std::string& slug, const std::string& model) {
    const std::int64_t id = engine().create_agent(town(), slug, "helps out", "", model, std::vector<std::string>{"notes"});
    engine().db()->run("UPDATE agents SET placed=1 WHERE id=?", id);
    return agent(id);
  }

  // Says `text` to the agent and waits (at most the tests' patience) for its turn to end.
  TurnResult say_to(const AgentRow& a, const std::string& text) {
    // The count is taken before the message goes out, so a turn that ends before the wait begins
    // is still noticed. With one earlier result, the wait is over as soon as there are two.
    std::size_t before;
    {
      std::lock_guard lock(mu_);
      before = results_.size();
    }
    call(engine(), json{{"op", "say"}, {"text", text}, {"agent_id", a.id}}.dump());
    std::unique_lock lock(mu_);
    // EXPECT is used because the ASSERT macros can't be used in a function that returns a value.
    // After a timeout the caller gets a failed result instead of an older turn's.
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return results_.size() > before; })) << "the turn did not end";
    return results_.size() > before ? results_.back() : TurnResult::failed(Error("no turn"));
  }

  // Draining also empties the queue, so tests call this without using the result to discard events
  // from their setup.
  std::vector<Event> events() { return drain(events_); }

  // Declared ahead of the environment variables because members are built in this order and HOME
  // and TMPDIR point into this folder.
  TempDir tmp_;
  // Codex is always signed in here, so a remembered answer is always the right one.
  ScopedEnv home_env_, tmp_env_, gemini_key_, codex_home_;
  FakeCli fake;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TurnResult> results_;
  // A receiver of a throwaway channel fills the member until start() replaces it with the
  // engine's.
  EventChannel::Receiver events_ = EventChannel(1).subscribe();
};

TEST_F(PlanTurn, EachProgramAnswersThroughSayAndResumesItsSessionNextTime) {
  start();
  const std::vector<Program> programs = {
      {"claude-code:sonnet", "claude-code"}, {"chatgpt:default", "chatgpt"}, {"gemini:default", "gemini"}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.model);
    const AgentRow a = hire_on("helper-" + p.provider, p.model);
    const std::int64_t session = engine().db()->current_session(a.id);
    const std::string key = claude_code::session_key(p.provider, session);
    // Drops the events of hiring and of the previous program's round, so the order checked below
    // belongs to this turn alone.
    events();

    fake.scenario(p.turn("prog-session-1", "The answer."));
    TurnResult r = say_to(a, "hello there");
    ASSERT_EQ(r.kind, TurnResult::Kind::answer) << (r.error ? r.error->text() : "");
    EXPECT_EQ(r.text, "The answer.");
    EXPECT_EQ(engine().db()->kv_get(key), "prog-session-1");

    // Drafts, all before "stream_end", then the stored reply announced.
    const std::vector<Event> all = events();
    std::vector<std::string> drafts;
    // -1 means not seen yet; otherwise these are positions in `all`, which lets the order be
    // compared.
    int stream_end_at = -1, chat_at = -1;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (auto* s = std::get_if<ev::Stream>(&all[i])) {
        EXPECT_EQ(stream_end_at, -1) << "a draft after stream_end";
        EXPECT_EQ(s->agent_id, a.id);
        EXPECT_EQ(s->session_id, session);
        drafts.push_back(s->text);
      } else if (auto* e = std::get_if<ev::StreamEnd>(&all[i]); e && e->agent_id == a.id) {
        stream_end_at = static_cast<int>(i);
      } else if (auto* c = std::get_if<ev::Chat>(&all[i]); c && c->agent_id == a.id && stream_end_at >= 0) {
        // Only the first chat event after "stream_end" counts. One that came earlier, such as for
        // the human's message, must not pass for the reply.
        if (chat_at < 0) chat_at = static_cast<int>(i);
      }
    }
    ASSERT_FALSE(drafts.empty());
    // The first draft is sent at once, so it is the bare first piece however quickly the next one
    // follows.
    EXPECT_EQ(drafts.front(), "Draft ");
    // The newest draft always goes out: Claude Code's last text delta, Codex's completed message,
    // Gemini CLI's text after its tool call.
    EXPECT_EQ(drafts.back(), p.provider == "claude-code" ? "Draft one" : "The answer.");
    EXPECT_GE(stream_end_at, 0);
    EXPECT_GT(chat_at, stream_end_at);

    auto msgs = stored(a.id);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.back().role, "assistant");
    EXPECT_EQ(msgs.back().text, "The answer.");
    EXPECT_EQ(msgs[msgs.size() - 2].role, "user");

    auto last = engine().last_call();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->model, p.model);
    EXPECT_EQ(last->agent, a.slug);
    // 12 input plus 34 output tokens.
    EXPECT_EQ(last->tokens, 46u);
    // Only Claude Code's script reports a cost, so only there is an exact figure known.
    if (p.provider == "claude-code") {
      EXPECT_DOUBLE_EQ(last->cost, 0.0123);
    }

    // Where it ran, with which effort, and as a new session.
    json log = fake.log();
    const json argv = log["argv"];
    auto has = [&](const std::string& arg) { return std::find(argv.begin(), argv.end(), json(arg)) != argv.end(); };
    if (p.provider == "claude-code") {
      EXPECT_EQ(log["cwd"], engine().workspace(a).string());
      // "low" is the effort of an agent that has none of its own and is not the mayor.
      EXPECT_TRUE(has("--effort") && has("low"));
      EXPECT_FALSE(has("--resume"));
    } else {
      EXPECT_EQ(log["cwd"], (home() / "accounts" / p.provider / std::to_string(a.id)).string());
      if (p.provider == "chatgpt") {
        EXPECT_TRUE(has("model_reasoning_effort=\"low\""));
        EXPECT_EQ(argv.back(), "-");
        // When a session is resumed its id stands right before the "-", as the second turn below
        // shows.
        EXPECT_NE(argv[argv.size() - 2], "prog-session-1");
      } else {
        EXPECT_TRUE(has("--session-id"));
      }
    }

    // The next turn of the same chat resumes the program's session.
    fake.scenario(p.turn("prog-session-2", "Second."));
    r = say_to(a, "and again");
    ASSERT_EQ(r.kind, TurnResult::Kind::answer) << (r.error ? r.error->text() : "");
    const json again = fake.log()["argv"];
    if (p.provider == "chatgpt") {
      EXPECT_EQ(std::vector<json>(again.end() - 3, again.end()),
                (std::vector<json>{"resume", "prog-session-1", "-"}));
    } else {
      EXPECT_EQ(again[again.size() - 2], "--resume");
      EXPECT_EQ(again.back(), "prog-session-1");
    }
    // The id reported by the latest turn replaces the one it resumed, so a third turn would go on
    // from prog-session-2.
    EXPECT_EQ(engine().db()->kv_get(key), "prog-session-2");
    // The token of a finished turn is refused.
    EXPECT_EQ(claude_code::hub_of(engine())->size(), 0u);
  }
}

TEST_F(PlanTurn, AnEmptySessionIdKeepsTheStoredOneAndABlankReplyIsNoAnswer) {
  start();
  const AgentRow a = hire_on("coder", "chatgpt:default");
  const std::string key = claude_code::session_key("chatgpt", engine().db()->current_session(a.id));
  Program codex{"chatgpt:default", "chatgpt"};
  fake.scenario(codex.turn("th-1", "first"));
  ASSERT_EQ(say_to(a, "one").kind, TurnResult::Kind::answer);
  // This second script has no "thread.started" line and a reply of white space only.
  fake.scenario(codex.turn("", " \n "));
  TurnResult r = say_to(a, "two");
  ASSERT_EQ(r.kind, TurnResult::Kind::answer);
  EXPECT_EQ(r.text, "(no answer)");
  EXPECT_EQ(stored(a.id).back().text, "(no answer)");
  EXPECT_EQ(engine().db()->kv_get(key), "th-1");
}

TEST_F(PlanTurn, AFailedProgramStoresNothingButTheHumansMessage) {
  start();
  const AgentRow a = hire_on("coder", "chatgpt:default");
  const std::string key = claude_code::session_key("chatgpt", engine().db()->current_session(a.id));
  // The program reports its thread id before it fails, so the checks below show that an id from a
  // failed turn is not kept.
  fake.scenario(json::array({step("stdin", true), out(R"({"type":"thread.started","thread_id":"th-x"})"),
                             out(R"({"type":"error","message":"rate limited"})")}));
  events();
  TurnResult r = say_to(a, "one");
  ASSERT_EQ(r.kind, TurnResult::Kind::failure);
  EXPECT_EQ(r.error->text(), "ChatGPT (Codex): rate limited");
  EXPECT_EQ(engine().db()->kv_get(key), std::nullopt);
  EXPECT_FALSE(engine().last_call());
  // "stream_end" still closes the (empty) stream of a program that ran.
  EXPECT_EQ(only<ev::StreamEnd>(events()).size(), 1u);
  for (const auto& m : stored(a.id)) EXPECT_NE(m.role, "assistant");
}

TEST_F(PlanTurn, TheFaultPetitionOfAFailedProgramHoldsItsWordsWithoutTheLineEnd) {
  start();
  const AgentRow a = hire_on("typist", "chatgpt:default");
  fake.scenario(json::array({step("stdin", true), step("err", "boom\n"), step("exit", 1)}));
  // A subscription of its own, made before the message goes out, so the petition's event can't be
  // missed.
  auto watch = engine().subscribe();
  TurnResult r = say_to(a, "one");
  ASSERT_EQ(r.kind, TurnResult::Kind::failure);
  EXPECT_EQ(r.error->text(), "ChatGPT (Codex): boom");
  // The loop files the petition once the turn has ended.
  ASSERT_TRUE(await_event<ev::Petitions>(watch, kPatience)) << "no petition came";
  const std::vector<Petition> open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].kind, "fault");
  // The agent's slug "typist" appears in capitals, and "boom\n" has lost its line end.
  EXPECT_EQ(open[0].ask, "TYPIST hit a fault: ChatGPT (Codex): boom");
  EXPECT_EQ(open[0].detail["error"], "ChatGPT (Codex): boom");
}

TEST_F(PlanTurn, ASpentBudgetHaltsAndStartsNoProgram) {
  Settings s;
  start();
  const AgentRow a = hire_on("coder", "chatgpt:default");
  s = engine().settings();
  // With a budget of zero the limit is reached before anything has been spent.
  s.daily_budget = 0;
  engine().save_settings(s);
  events();
  const std::int64_t session = engine().db()->current_session(a.id);
  // plan_turn is called directly, so it runs on this thread and hands back its result; nothing is
  // added to `results_`.
  TurnResult r = claude_code::plan_turn(engine(), a, session, "sys", "hi", {"notes"}, {}, {});
  EXPECT_EQ(r.kind, TurnResult::Kind::paused);
  EXPECT_TRUE(engine().halted());
  // The fake program writes this log when it runs, so a missing file shows that no program was
  // started.
  EXPECT_FALSE(fs::exists(fake.folder() / "log.json"));
  for (const auto& e : only<ev::AgentStateChanged>(events())) EXPECT_NE(e.state, AgentState::thinking);
}

TEST_F(PlanTurn, StopAllKillsTheProgramAndLeavesNoTrace) {
  start();
  const AgentRow a = hire_on("coder", "chatgpt:default");
  const std::string key = claude_code::session_key("chatgpt", engine().db()->current_session(a.id));
  // The script never ends by itself: it starts a child of its own, shows one draft and then hangs,
  // so only the stop can finish the turn.
  fake.scenario(json::array({step("stdin", true), step("grandchild", true),
                             out(R"({"type":"thread.started","thread_id":"th-stop"})"),
                             out(R"({"type":"item.updated","item":{"type":"agent_message","text":"Working"}})"),
                             step("hang", true)}));
  auto watch = engine().subscribe();
  // say_to would block until the turn ends, but this test has to act in the middle of it.
  call(engine(), json{{"op", "say"}, {"text", "long job"}, {"agent_id", a.id}}.dump());
  // STOP ALL once the program has shown its first draft.
  ASSERT_TRUE(await_event<ev::Stream>(watch, kPatience)) << "no draft came";
  // Token and port are read while the turn is still running, to be tried again once it is over.
  const std::string token = fake.log()["env"]["WENDLE_MCP_TOKEN"];
  const std::uint16_t port = claude_code::hub_of(engine())->port(engine());
  call(engine(), R"({"op":"stop_all"})");

  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, kPatience, [&] { return !results_.empty(); }));
  ASSERT_EQ(results_.back().kind, TurnResult::Kind::failure);
  EXPECT_EQ(results_.back().error->text(), "the turn was stopped");
  lock.unlock();
  EXPECT_TRUE(ends(fake.log()["pid"].get<pid_t>()));
  // The program's own child has to go as well; killing just the direct process would leave it
  // running.
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
  EXPECT_EQ(engine().db()->kv_get(key), std::nullopt);
  EXPECT_FALSE(engine().last_call());
  for (const auto& m : stored(a.id)) EXPECT_NE(m.role, "assistant");
  // The draft on screen is closed: one "stream_end" after the last draft.
  const std::vector<Event> rest = drain(watch);
  ASSERT_EQ(only<ev::StreamEnd>(rest).size(), 1u);
  const auto end = std::find_if(rest.begin(), rest.end(), [](const Event& e) { return std::holds_alternative<ev::StreamEnd>(e); });
  EXPECT_EQ(std::get<ev::StreamEnd>(*end).agent_id, a.id);
  EXPECT_TRUE(std::none_of(end, rest.end(), [](const Event& e) { return std::holds_alternative<ev::Stream>(e); }));
  auto reply = local_request(port, "POST", "/mcp", {"Content-Type: application/json", "Authorization: Bearer " + token},
                             R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // The hub still answers on its port, but the stopped turn's token no longer opens it.
  EXPECT_EQ(reply.status, 401);
}

TEST_F(PlanTurn, AClaudeCodeAgentWithoutAWorkspaceFailsWithoutStreamEnd) {
  start();
  const AgentRow a = hire_on("writer", "claude-code:sonnet");
  const fs::path workspaces = home() / "workspaces";
  fs::remove_all(workspaces);
  // A plain file now stands where the parent folder was, so the agent's workspace can't be created
  // beneath it.
  write_file(workspaces, "not a folder");
  events();
  const std::int64_t session = engine().db()->current_session(a.id);
  TurnResult r = claude_code::plan_turn(engine(), a, session, "sys", "hi", {"notes"}, {}, {});
  ASSERT_EQ(r.kind, TurnResult::Kind::failure);
  EXPECT_NE(r.error->text().find("Not a directory"), std::string::npos) << r.error->text();
  EXPECT_FALSE(fs::exists(fake.folder() / "log.json"));
  // Unlike a program that ran and failed, one that never started has no stream to close.
  EXPECT_TRUE(only<ev::StreamEnd>(events()).empty());
  EXPECT_EQ(claude_code::hub_of(engine())->size(), 0u);
}

TEST_F(PlanTurn, TheTraceLineNamesTheCallAndItsTokens) {
  start();
  const AgentRow a = hire_on("tracer", "claude-code:sonnet");
  fake.scenario(Program{"claude-code:sonnet", "claude-code"}.turn("s", "Traced."));
  ScopedEnv trace("TOLVET_TRACE", "");
  ::testing::internal::CaptureStderr();
  const std::int64_t session = engine().db()->current_session(a.id);
  TurnResult r = claude_code::plan_turn(engine(), a, session, "sys", "hi", {"notes"}, {}, {});
  // plan_turn ran on this thread, so its trace line has been written by the time the capture ends.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.kind, TurnResult::Kind::answer) << (r.error ? r.error->text() : "");
  // The counts and the cost come from the scripted result line. Its usage names no cache tokens,
  // and these are traced as 0.
  EXPECT_NE(err.find("[call] tracer claude-code:sonnet (plan) in=12 out=34 cache_read=0 cache_write=0 "
                     "api_equivalent=$0.0123\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace tolvet::testing
