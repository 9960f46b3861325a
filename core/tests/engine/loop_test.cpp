#include "store/time.hpp"
#include "temp_home.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/messages.hpp"
#include "engine/origin.hpp"
#include "engine/paused.hpp"
#include "tools/ask.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the scripted turn runner does with a message: the text decides.
//   "fail:X"   fails with the error X
//   "pause"    ends paused (the allowance ran out)
//   "block"    waits until the turn is cancelled, then reports the stop as a turn does
//   anything else answers "re: {text}"
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  int blocked = 0;
  std::function<void()> on_cancel;  // runs in a blocked turn once it is cancelled
  std::function<void()> in_stop_handler;  // runs inside the blocked turn's cancellation handler

  TurnResult run(const std::string& text, std::stop_token stop) {
    {
      std::lock_guard lock(mu);
      ran.push_back(text);
    }
    cv.notify_all();
    if (text.starts_with("fail:")) return TurnResult::failed(Error(text.substr(5)));
    if (text == "pause") return TurnResult::paused();
    if (text == "block") {
      // The turn ends once its handler has run, not on the stop's own wake-up: a turn woken first
      // would take its handler away before the stopping thread came to it.
      std::mutex m;
      std::condition_variable c;
      bool handled = false;
      std::stop_callback handler(stop, [&] {
        if (in_stop_handler) in_stop_handler();
        {
          std::lock_guard lock(m);
          handled = true;
        }
        c.notify_all();
      });
      // Counted as blocked only once the handler is in place, so a stop after wait_blocked runs it
      // on the stopping thread rather than here, later.
      {
        std::lock_guard lock(mu);
        ++blocked;
      }
      cv.notify_all();
      std::unique_lock lock(m);
      c.wait(lock, [&] { return handled; });
      if (on_cancel) on_cancel();
      return TurnResult::failed(Error("the turn was stopped"));
    }
    return TurnResult::answered("re: " + text);
  }
  bool wait_blocked(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return blocked >= n; });
  }
};

class LoopTest : public HomeTest {
 protected:
  LoopTest()
      : a_("ANTHROPIC_API_KEY", std::nullopt), b_("OPENAI_API_KEY", std::nullopt), c_("TOLVET_STARTERS", std::nullopt),
        d_("TOLVET_STARTER_MODEL", std::nullopt),
        t(open_engine()) {
    town = t.current_tolvet();
    mayor = t.db()->mayor(town).id;
  }
  ~LoopTest() override { t.shutdown(); }

  Tolvet open_engine() {
    EngineOptions o;
    o.start_clock = false;
    o.hooks.turn_runner = [this](const Tolvet&, std::int64_t agent, const MessageOrigin&, const std::string& text,
                                 const std::vector<std::int64_t>&, const std::optional<std::string>&,
                                 std::stop_token stop) {
      // "late stop" answers, but a stop of its task lands after the answer, before the turn returns.
      if (text == "late stop") {
        t.stop_task(*t.current_task(agent));
        return TurnResult::answered("done anyway");
      }
      // "ask" waits in a tool for the human's answer to a petition; a stop ends the turn after it.
      if (text == "ask") {
        AgentRow row = t.db()->agent(agent);
        std::string held = tools::ask_and_wait(t, row, Json{{"tool", "shell"}}, "ls ~", "ls ~").text;
        if (stop.stop_requested()) return TurnResult::failed(Error("the turn was stopped"));
        return TurnResult::answered(held);
      }
      return script.run(text, stop);
    };
    o.hooks.with_attachments = [this](const Tolvet&, std::int64_t target, const std::string& text,
                                      const std::vector<std::int64_t>&) {
      if (before_delivery) before_delivery(target);
      return text;
    };
    return Tolvet::open(Paths::resolve(), std::move(o));
  }

  // Whether a reply channel ended without an answer.
  static bool closed_unanswered(const std::shared_ptr<ReplySlot>& slot) {
    if (slot->future().wait_for(kPatience) != std::future_status::ready) return false;
    try {
      slot->future().get();
    } catch (const std::future_error& e) {
      return e.code() == std::future_errc::broken_promise;
    }
    return false;
  }

  // Whether `look` (which takes an engine lock) can run on another thread while the caller waits;
  // false when it is still blocked after 10 seconds. The thread keeps its own engine handle.
  bool runs_alongside(std::function<void(const Tolvet&)> look) {
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    std::thread([copy = t, done, look = std::move(look)] {
      look(copy);
      done->set_value();
    }).detach();
    return ready.wait_for(kPatience) == std::future_status::ready;
  }

  // Sends a message the way the mail tools do, with a reply channel, and waits for the outcome.
  std::shared_ptr<ReplySlot> send(std::int64_t agent, std::string text, std::optional<std::int64_t> task = {},
                                  MessageOrigin origin = MessageOrigin::system()) {
    Envelope e;
    e.reply = std::make_shared<ReplySlot>();
    e.text = std::move(text);
    e.task = task;
    e.origin = std::move(origin);
    e.epoch = t.epoch();
    auto slot = e.reply;
    t.deliver(agent, std::move(e));
    return slot;
  }
  static ReplyResult outcome(const std::shared_ptr<ReplySlot>& slot) {
    EXPECT_EQ(slot->future().wait_for(kPatience), std::future_status::ready);
    return slot->future().get();
  }

  ScopedEnv a_, b_, c_, d_;
  Script script;
  std::function<void(std::int64_t)> before_delivery;  // runs in `say_with` after its checks
  Tolvet t;
  std::int64_t town = 0, mayor = 0;
};

}  // namespace

TEST_F(LoopTest, AnsweredTurnIsRecordedAndTheAgentRests) {
  auto r = outcome(send(mayor, "hello"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "re: hello");
  auto g = t.db();
  EXPECT_EQ(g->one<std::string>("SELECT status FROM turns"), "done");
  EXPECT_EQ(g->one<std::string>("SELECT status FROM tasks"), "done");
  EXPECT_EQ(g->one<std::string>("SELECT origin FROM tasks"), "system");
  EXPECT_EQ(g->one<std::string>("SELECT reference_model FROM tasks"), "claude-sonnet-5-5");
  EXPECT_EQ(g->kv_get("turn_tokens:" + std::to_string(mayor)), "0");
}

TEST_F(LoopTest, FailedTurnFilesOneFaultPetition) {
  auto r = outcome(send(mayor, "fail:the model is down"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "the model is down");
  auto open = t.db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].kind, "fault");
  EXPECT_EQ(open[0].ask, "MAYOR hit a fault: the model is down");
  EXPECT_EQ(open[0].detail, (Json{{"error", "the model is down"},
                                  {"message", "fail:the model is down"},
                                  {"from", "system"},
                                  {"sign_in", nullptr}}));
  // The same failure on the same message while the first is open files nothing more.
  outcome(send(mayor, "fail:the model is down"));
  EXPECT_EQ(t.db()->petitions_open().size(), 1u);
  // The resting state shows the open petition.
  EXPECT_EQ(t.state_of(mayor)->first, AgentState::waiting_on_you);
  EXPECT_EQ(t.db()->one<std::string>("SELECT status FROM turns ORDER BY id LIMIT 1"), "failed");
}

TEST_F(LoopTest, StopAllAnswersEveryQueuedMessageInOrder) {
  auto running = send(mayor, "block");
  ASSERT_TRUE(script.wait_blocked(1));
  std::vector<std::shared_ptr<ReplySlot>> queued;
  for (const char* text : {"one", "two", "three"}) queued.push_back(send(mayor, text));
  auto events = t.subscribe();
  t.stop_all();
  auto first = outcome(running);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.text, "stopped by the human");
  for (auto& q : queued) {
    auto r = outcome(q);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "stopped by the human");
  }
  // None of the queued messages ran or wrote a turn.
  {
    std::lock_guard lock(script.mu);
    EXPECT_EQ(script.ran, (std::vector<std::string>{"block"}));
  }
  EXPECT_EQ(t.db()->one<std::int64_t>("SELECT COUNT(*) FROM turns"), 1);
  EXPECT_EQ(t.db()->one<std::string>("SELECT status FROM turns"), "cancelled");
  EXPECT_TRUE(t.stopped());
  // A new message from the human runs again and clears the flag.
  t.say("hi there");
  EXPECT_FALSE(t.stopped());
}

TEST_F(LoopTest, StopAllCancelsTheOldTokenOnceTheNewOneIsInPlace) {
  std::stop_token old = t.token();
  std::atomic<bool> saw_fresh_token{false};
  // A cancellation handler may ask the engine for the current token.
  std::stop_callback on_stop(old, [&] { saw_fresh_token = !t.token().stop_requested(); });
  t.stop_all();
  EXPECT_TRUE(old.stop_requested());
  EXPECT_TRUE(saw_fresh_token);
}

TEST_F(LoopTest, RemovalWaitsForTheAgentsTurnToEnd) {
  std::int64_t bob = t.create_agent(town, "Bob", "Helps.", "", std::nullopt, std::nullopt);
  t.db()->run("UPDATE agents SET placed=1 WHERE id=?", bob);
  fs::path ws = t.workspace(t.db()->agent(bob));
  // The turn still writes its last file when it is cancelled.
  script.on_cancel = [ws] { write_file(ws / "late.txt", "late"); };
  auto reply = send(bob, "block");
  ASSERT_TRUE(script.wait_blocked(1));
  t.remove_agent_keeping(bob, false, false, false);
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_EQ(t.db()->one<std::string>("SELECT status FROM turns WHERE agent_id=?", bob), "cancelled");
  EXPECT_EQ(t.db()->one<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE agent_id=?", bob), 0);
}

TEST_F(LoopTest, StopAllEndsAToolWaitingForTheHuman) {
  auto events = t.subscribe();
  auto reply = send(mayor, "ask");
  for (bool asking = false; !asking;) {
    auto item = events.recv();
    if (auto* e = item ? std::get_if<Event>(&*item) : nullptr)
      if (auto* s = std::get_if<ev::AgentStateChanged>(e)) asking = s->state == AgentState::waiting_on_you;
  }
  t.stop_all();
  auto r = outcome(reply);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "stopped by the human");
  // The petition stays open; its answer will come as a new message.
  EXPECT_EQ(t.db()->petitions_open().size(), 1u);
}

TEST_F(LoopTest, StopTaskCancelsOnlyThatTask) {
  EXPECT_EQ(t.stop_task(12345), 0u);
  auto running = send(mayor, "block");
  ASSERT_TRUE(script.wait_blocked(1));
  auto task = t.current_task(mayor);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(t.stop_task(*task), 1u);
  EXPECT_EQ(outcome(running).text, "stopped by the human");
  EXPECT_FALSE(t.stopped());
}

TEST_F(LoopTest, LoopGuardRefusesTheFourthIdenticalAskInATask) {
  auto first = outcome(send(mayor, "same"));
  ASSERT_TRUE(first.ok);
  std::int64_t task = *t.db()->one<std::int64_t>("SELECT id FROM tasks");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(outcome(send(mayor, "same", task)).ok);
  auto refused = outcome(send(mayor, "same", task));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            "this exact request has already been answered several times in this task; stopped to avoid a loop. Use "
            "the earlier answer.");
  // Without a task the guard never applies.
  EXPECT_TRUE(outcome(send(mayor, "same")).ok);
}

TEST_F(LoopTest, PausedTurnIsKeptAndResumed) {
  auto r = outcome(send(mayor, "pause"));
  EXPECT_EQ(r.text, "the wendle is paused: today's allowance is spent; this will carry on after the reset");
  auto paused = t.db()->paused();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_TRUE(paused[0].resumes);
  EXPECT_EQ(paused[0].text, "pause");
  EXPECT_EQ(t.resume_paused(false), 1u);
  EXPECT_TRUE(t.db()->paused().empty());
}

TEST_F(LoopTest, HaltedEngineKeepsMessagesForLater) {
  t.halt();
  auto r = outcome(send(mayor, "later please"));
  EXPECT_EQ(r.text, "the wendle is paused: today's allowance is spent; this will run after the reset");
  auto paused = t.db()->paused();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_FALSE(paused[0].resumes);
  EXPECT_EQ(paused[0].origin, "system");
  // The chat shows the message and the paused note.
  auto session = t.db()->current_session(mayor);
  auto messages = t.db()->messages(session);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].blocks.size(), 1u);
  EXPECT_TRUE(messages[1].blocks.empty());
  EXPECT_TRUE(messages[1].text.starts_with("Paused: today's allowance is spent."));
  {
    std::lock_guard lock(script.mu);
    EXPECT_TRUE(script.ran.empty());
  }
}

TEST_F(LoopTest, PausedWorkKeepsABoundedShareOfEachSenderAndResumesItWhole) {
  t.halt();
  const std::size_t half = static_cast<std::size_t>(kPausedPerSender / 2) + 1;
  const std::string first = "first " + std::string(half, 'a');
  const std::string second = "second " + std::string(half, 'b');
  const std::string kept = "the wendle is paused: today's allowance is spent; this will run after the reset";
  const std::string refused =
      "the wendle is paused and keeps no more paused work from this sender; this message was not kept: send it "
      "again after the reset";
  EXPECT_EQ(outcome(send(mayor, first)).text, kept);
  EXPECT_EQ(outcome(send(mayor, second)).text, refused);
  // What is left of the sender's share still takes a short message; another sender has its own.
  EXPECT_EQ(outcome(send(mayor, "short")).text, kept);
  const MessageOrigin ann = MessageOrigin::agent(mayor, "ann");
  EXPECT_EQ(outcome(send(mayor, "from ann " + std::string(half, 'c'), std::nullopt, ann)).text, kept);

  const auto paused = t.db()->paused();
  ASSERT_EQ(paused.size(), 3u);
  EXPECT_EQ(paused[0].text, first);
  EXPECT_EQ(paused[1].text, "short");
  EXPECT_EQ(paused[2].origin, origin_key(ann));
  // The chat says which message was not kept.
  const std::int64_t session = t.db()->current_session(mayor);
  const auto messages = t.db()->messages(session);
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_TRUE(messages[1].text.starts_with("Paused: today's allowance is spent."));
  EXPECT_TRUE(messages[3].text.starts_with("Not kept: today's allowance is spent"));

  // Lifting the halt delivers the kept messages whole, in order.
  t.unhalt();
  std::unique_lock lock(script.mu);
  ASSERT_TRUE(script.cv.wait_for(lock, kPatience, [&] { return script.ran.size() >= 3; }));
  EXPECT_EQ(script.ran[0], first);
  EXPECT_EQ(script.ran[1], "short");
  EXPECT_TRUE(script.ran[2].starts_with("from ann ")) << script.ran[2].substr(0, 40);
}

// Long messages reach a receiver that never read while they came as their agent's session
// notices: none is lost, and none carries the long text.
TEST_F(LoopTest, LongMessagesReachReceiversAsSessionNoticesWithoutTheirText) {
  auto events = t.subscribe();
  t.halt();
  const std::size_t long_text = std::size_t{8} << 20;
  for (char c : std::string("abcde")) outcome(send(mayor, std::string(long_text, c)));

  std::size_t held = 0, sessions = 0;
  while (auto item = events.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<Event>(*item));
    const Event& e = std::get<Event>(*item);
    held += event_bytes(e);
    EXPECT_LT(event_bytes(e), long_text) << event_type(e);
    if (const auto* s = std::get_if<ev::Session>(&e); s && s->agent_id == mayor) ++sessions;
  }
  EXPECT_GE(sessions, 5u);
  EXPECT_LT(held, long_text);
}

// A chat event goes to every receiver whole, or, for a message the chat shows clipped, as the
// notice to read its agent's chat again.
TEST_F(LoopTest, AChatEventOfAMessageTheChatClipsGoesToEveryReceiverAsTheSessionNotice) {
  auto first = t.subscribe();
  auto second = t.subscribe();
  struct Case {
    std::size_t bytes;
    bool whole;
  } cases[] = {{1000, true}, {200u << 10, true}, {300u << 10, false}, {17u << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Event chat = ev::Chat{
        mayor, 4, {ChatItem{"9:0", "2026-01-01T00:00:00Z", "human", std::nullopt, std::string(c.bytes, 'c')}}};
    t.emit(chat);
    const Event expected = c.whole ? chat : Event{ev::Session{mayor}};
    for (auto* r : {&first, &second}) {
      auto item = r->try_recv();
      ASSERT_TRUE(item.has_value());
      ASSERT_TRUE(std::holds_alternative<Event>(*item));
      EXPECT_EQ(event_json(std::get<Event>(*item)), event_json(expected));
      EXPECT_FALSE(r->try_recv().has_value());
    }
  }
}

TEST_F(LoopTest, HumanMessageRouting) {
  std::int64_t bob = t.create_agent(town, "Bob", "Helps.", "", std::nullopt, std::nullopt);
  EXPECT_EQ(t.say_with(std::nullopt, "  @Bob   hello  ", {}), bob);
  EXPECT_EQ(t.say_with(std::nullopt, "plain words", {}), mayor);
  EXPECT_EQ(t.say_with(bob, "to bob", {}), bob);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {{"   ", "say something"},
               {"@bob", "say something after the name"},
               {"@bob    ", "say something after the name"},
               {"@", "nobody called @ lives here"},
               {"@ghost hi", "nobody called @ghost lives here"},
               {"@GHOST", "nobody called @GHOST lives here"}};
  for (const auto& c : cases) {
    try {
      t.say_with(std::nullopt, c.text, {});
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error) << c.text;
    }
  }
  // A removed agent can't take messages: the human is told instead of the message vanishing.
  t.remove_agent(bob);
  try {
    t.say_with(bob, "still there?", {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "nobody lives in that cottage any more");
  }
  // An agent whose cottage is not placed refuses too.
  std::int64_t ann = t.create_agent(town, "Ann", "Helps.", "", std::nullopt, std::nullopt);
  t.db()->run("UPDATE agents SET placed=0 WHERE id=?", ann);
  try {
    t.say_with(ann, "hi", {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "this agent's cottage hasn't been placed in the village yet; place it first");
  }
}

TEST(Decorate, Forms) {
  auto h = decorate(MessageOrigin::human(), "hi", "");
  EXPECT_EQ(h.text, "[from the human] hi");
  EXPECT_EQ(h.kind, "human");
  EXPECT_FALSE(h.peer.has_value());
  auto a = decorate(MessageOrigin::agent(7, "ann"), "hi", "(wendle: $1.00 left)");
  EXPECT_EQ(a.text, "[from @ann] hi\n(wendle: $1.00 left)");
  EXPECT_EQ(a.kind, "from");
  EXPECT_EQ(a.peer, "ann");
  EXPECT_EQ(decorate(MessageOrigin::system(), "x", "").text, "[wendle] x");
}

TEST_F(LoopTest, BudgetHaltsAtTheBudgetAndNotACentBelow) {
  Settings s = t.settings();
  s.daily_budget = 1.0;
  t.save_settings(s);
  AgentRow m = t.db()->agent(mayor);
  // An override makes the arithmetic exact: $1 per million input tokens.
  s = t.settings();
  EXPECT_FALSE(t.halted());
  t.record_spend_as(m, "x-model", pricing::Usage{0, 0, 0, 0}, 0.99, 10);
  EXPECT_FALSE(t.halted());
  EXPECT_EQ(t.budget_line(mayor), "(wendle: $0.01 left of $1.00 today; you have spent $0.990)");
  t.record_spend_as(m, "x-model", pricing::Usage{10, 5, 0, 0}, 0.01, 10);
  EXPECT_TRUE(t.halted());
  auto open = t.db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].kind, "budget");
  EXPECT_FALSE(open[0].agent_id.has_value());
  EXPECT_TRUE(open[0].ask.starts_with("Allowance reached: $1.00 of $1.00 spent today."));
  EXPECT_EQ(t.state_of(mayor)->first, AgentState::halted);
  EXPECT_EQ(t.budget_line(mayor), "(wendle: $0.00 left of $1.00 today; you have spent $1.000)");
  EXPECT_EQ(t.db()->day_counts(town, db::today()).calls, 2);
  EXPECT_EQ(t.last_call()->tokens, 15u);

  // A raised budget stored in a form that is not a plain number is ignored.
  for (const char* junk : {" 9", "9 ", "nine", "", "inf", "0x10", "1e1", "2.5e0", "nan"}) {
    t.db()->kv_set("budget:" + db::budget_day(0), junk);
    EXPECT_EQ(t.budget_now().second, 1.0) << '"' << junk << '"';
  }

  // Raising today's budget lifts the halt and settles the petition.
  t.raise_today(2.5);
  EXPECT_EQ(t.db()->kv_get("budget:" + db::budget_day(0)), "2.5000");
  EXPECT_FALSE(t.halted());
  EXPECT_TRUE(t.db()->petitions_open().empty());
  EXPECT_EQ(t.db()->petition(open[0].id).reply, "budget raised");
  EXPECT_EQ(t.state_of(mayor)->first, AgentState::at_rest);
}

TEST_F(LoopTest, ConcurrentHaltsFileOnePetition) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { t.halt(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.db()->petitions_open().size(), 1u);
  // A halt while already halted (for example after a restart) does not file another.
  t.unhalt();
  t.halt();
  EXPECT_EQ(t.db()->petitions_open().size(), 1u);
}

TEST_F(LoopTest, SpendOfTheDayComparesInstantsAcrossOffsets) {
  // A call stored in another offset shortly after midnight UTC counts for a UTC day that began then.
  ScopedEnv zone("TZ", std::string("UTC"));
  ::tzset();
  clock::Override at(*db::parse_timestamp("2025-03-10T10:00:00Z"));
  t.db()->run(
      "INSERT INTO calls(agent_id, tolvet_id, model, tokens_in, tokens_out, cost, ms, day, created_at) VALUES"
      "(1, 1, 'm', 0, 0, 0.5, 1, '2025-03-10', '2025-03-09T20:30:00-05:00'),"  // 01:30 UTC on the 10th
      "(1, 1, 'm', 0, 0, 0.25, 1, '2025-03-09', '2025-03-09T23:30:00+00:00')");  // the day before
  EXPECT_DOUBLE_EQ(t.budget_now().first, 0.5);
}

TEST_F(LoopTest, CheaperErrandModels) {
  EXPECT_EQ(t.cheaper_model_ok("claude-sonnet-5-5", "claude-haiku-5-5"),
            "claude-haiku-5-5 isn't set up in Settings");  // no Anthropic key yet
  Settings::save_key(home() / "settings.toml", "anthropic", Secret("sk-ant-test"));
  t.reload_settings();
  struct Case {
    const char* own;
    const char* errand;
    std::optional<std::string> refusal;
  } cases[] = {
      {"rehearsal", "claude-haiku-5-5", "the rehearsal model can't be swapped"},
      {"claude-sonnet-5-5", "rehearsal", "the rehearsal model can't be swapped"},
      {"claude-sonnet-5-5", "gpt-5-mini", "gpt-5-mini isn't set up in Settings"},
      {"claude-sonnet-5-5", "ollama:llama3", "ollama:llama3 is from a different provider than claude-sonnet-5-5"},
      {"claude-haiku-5-5", "claude-sonnet-5-5", "claude-sonnet-5-5 isn't cheaper than claude-haiku-5-5"},
      {"claude-sonnet-5-5", "claude-haiku-5-5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(t.cheaper_model_ok(c.own, c.errand), c.refusal) << c.own << " " << c.errand;
}

TEST_F(LoopTest, SavesLoadAndRefuse) {
  std::string name = t.save("My Village, Plan B!");
  EXPECT_TRUE(name.starts_with("my-village-plan-b-"));
  EXPECT_TRUE(name.ends_with(".tolvet"));
  EXPECT_EQ(name.size(), std::string("my-village-plan-b-").size() + 15 + 7);
  std::string long_name = t.save(std::string(60, 'a'));
  EXPECT_EQ(long_name.substr(0, 41), std::string(40, 'a') + "-");

  // A phone paired after the save stays paired through the load.
  t.db()->run("INSERT INTO devices(name, token_hash, created_at) VALUES('phone', 'h1', 'now')");
  std::int64_t bob = t.create_agent(town, "Bob", "Helps.", "", std::nullopt, std::nullopt);

  for (const char* bad : {"../tolvet.sqlite", "", ".", "..", "missing.tolvet"}) {
    try {
      t.load(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "no such save") << bad;
    }
  }
  EXPECT_TRUE(t.agent_handle(bob).has_value());

  // A damaged save is refused before anything stops.
  write_file(home() / "saves" / "broken.tolvet", std::string(8192, 'z'));
  try {
    t.load("broken.tolvet");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "that save is damaged");
  }
  EXPECT_TRUE(t.agent_handle(bob).has_value());
  EXPECT_EQ(t.db()->agents(false).size(), 2u);

  auto events = t.subscribe();
  t.load(name);
  EXPECT_EQ(t.db()->agents(false).size(), 1u);
  EXPECT_FALSE(t.agent_handle(bob).has_value());
  EXPECT_TRUE(t.agent_handle(mayor).has_value());
  EXPECT_EQ(t.db()->one<std::string>("SELECT name FROM devices"), "phone");
  bool reloaded = false;
  while (auto item = events.try_recv())
    if (auto* e = std::get_if<Event>(&*item)) reloaded |= event_type(*e) == "reloaded";
  EXPECT_TRUE(reloaded);
  // The village that was replaced is kept under backups.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(home() / "backups"))
    kept |= e.path().filename().string().starts_with("before-load-");
  EXPECT_TRUE(kept);
}

TEST_F(LoopTest, FailedLoadPutsTheRunningVillageBackToWork) {
  std::int64_t bob = t.create_agent(town, "Bob", "Helps.", "", std::nullopt, std::nullopt);
  std::string good = t.save("good");
  // A sound SQLite file that is no village: it passes the quick check but cannot be opened as one.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((home() / "saves" / "odd.tolvet").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE messages(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto check_running = [&](const std::string& save) {
    EXPECT_EQ(t.db()->agents(false).size(), 2u) << save;
    EXPECT_TRUE(t.agent_handle(bob).has_value()) << save;
    EXPECT_TRUE(t.agent_handle(mayor).has_value()) << save;
    EXPECT_FALSE(fs::exists(home() / "tolvet.sqlite.loading")) << save;
    EXPECT_EQ(outcome(send(mayor, "still here")).text, "re: still here") << save;
  };
  auto start = clock::now();
  {
    clock::Override at(start);
    EXPECT_THROW(t.load("odd.tolvet"), Error);
    check_running("odd.tolvet");
  }
  {
    // The copy of the running village cannot be written: nothing is swapped.
    clock::Override at(start + std::chrono::hours(1));
    fs::create_directories(home() / "backups" / ("before-load-" + db::stamp() + ".sqlite"));
    EXPECT_THROW(t.load(good), Error);
    check_running(good);
  }
}

TEST_F(LoopTest, DiagnosticsFile) {
  ScopedEnv h("HOME", root().string());
  ScopedEnv x("XDG_STATE_HOME", (root() / "state").string());
  write_file(root() / "state" / "Tolvet" / "logs" / "tunnel.log", [] {
    std::string s;
    for (int i = 1; i <= 400; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }());
  std::string path = t.write_diagnostics();
  EXPECT_EQ(fs::path(path).parent_path(), home());  // no Desktop folder
  std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("Wendle diagnostics · ")) << text;
  EXPECT_NE(text.find("\nversion 0.2.8\n"), std::string::npos);
  EXPECT_NE(text.find("\nphones: none\n"), std::string::npos);
  EXPECT_NE(text.find("\nagents: mayor (rehearsal)\n"), std::string::npos);
  EXPECT_NE(text.find("--- service.log ---\n(none)\n"), std::string::npos);
  EXPECT_NE(text.find("--- tunnel.log ---\nline 251\n"), std::string::npos);
  EXPECT_NE(text.find("line 400\n"), std::string::npos);
  EXPECT_EQ(text.find("line 250\n"), std::string::npos);
  EXPECT_EQ(text.find("api_key\":\""), std::string::npos);
}

TEST_F(LoopTest, AskAndWaitTakesTheHumansAnswerOrHolds) {
  AgentRow m = t.db()->agent(mayor);
  struct Case {
    std::string answer;
    bool is_error;
  } cases[] = {{"The human approved: done.", false},
               {"The human denied this; find another way.", true},
               {"The human didn't want that.", true},
               {"The human said: use /tmp", false}};
  for (const auto& c : cases) {
    std::thread human([&] {
      // The human answers the newest open petition once its waiter is in place.
      for (;;) {
        auto open = t.db()->petitions_open();
        if (!open.empty())
          if (auto slot = t.take_petition_waiter(open.back().id)) {
            t.db()->petition_resolve(open.back().id, "approved", std::nullopt);
            slot->send({true, c.answer});
            return;
          }
        std::this_thread::yield();
      }
    });
    auto outcome = tools::ask_and_wait(t, m, Json{{"tool", "shell"}}, "ls ~/Documents", "ls ~/Documents");
    human.join();
    EXPECT_EQ(outcome.text, c.answer);
    EXPECT_EQ(outcome.is_error, c.is_error) << c.answer;
    EXPECT_EQ(t.state_of(mayor)->first, AgentState::working);
  }

  auto events = t.subscribe();
  auto held = tools::ask_and_wait(t, m, Json{{"tool", "shell"}}, "rm -rf build", "a rather long subject line for this command",
                                  std::chrono::milliseconds(1));
  auto open = t.db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].kind, "sandbox");
  EXPECT_TRUE(held.is_error);
  EXPECT_EQ(held.text, "Held: petition #" + std::to_string(open[0].id) +
                           " (a rather long subject line for this command) is still waiting for the human. Carry on "
                           "with something else or end your turn; their answer will arrive as a new message.");
  EXPECT_EQ(t.take_petition_waiter(open[0].id), nullptr);
  bool asked = false;
  while (auto item = events.try_recv())
    if (auto* e = std::get_if<Event>(&*item))
      if (auto* s = std::get_if<ev::AgentStateChanged>(e))
        asked |= s->activity == "asks: a rather long subject line for this comm \u2026";
  EXPECT_TRUE(asked);
}

TEST_F(LoopTest, RemovalDropsTheMessagesStillQueued) {
  // Removing the agent (keeping its chats, or not) and shutting down all leave queued messages unrun.
  enum class End { remove, remove_keeping_chats, shutdown };
  for (End end : {End::remove, End::remove_keeping_chats, End::shutdown}) {
    std::int64_t bob = t.create_agent(town, "Bob", "Helps.", "", std::nullopt, std::nullopt);
    t.db()->run("UPDATE agents SET placed=1 WHERE id=?", bob);
    {
      std::lock_guard lock(script.mu);
      script.ran.clear();
      script.blocked = 0;
    }
    auto running = send(bob, "block");
    ASSERT_TRUE(script.wait_blocked(1));
    std::vector<std::shared_ptr<ReplySlot>> queued;
    for (const char* text : {"one", "two", "three"}) queued.push_back(send(bob, text));
    if (end == End::remove) t.remove_agent(bob);
    if (end == End::remove_keeping_chats) t.remove_agent_keeping(bob, false, false, true);
    if (end == End::shutdown) t.shutdown();
    {
      std::lock_guard lock(script.mu);
      EXPECT_EQ(script.ran, (std::vector<std::string>{"block"})) << static_cast<int>(end);
    }
    EXPECT_EQ(outcome(running).text, "stopped by the human");
    for (auto& q : queued) EXPECT_TRUE(closed_unanswered(q)) << static_cast<int>(end);
    EXPECT_EQ(t.db()->one<std::int64_t>("SELECT COUNT(*) FROM turns WHERE agent_id=?", bob), 1);
    EXPECT_EQ(t.db()->one<std::int64_t>("SELECT COUNT(*) FROM tasks WHERE agent_id=?", bob), 1);
    // Nothing more reaches the removed agent.
    EXPECT_EQ(send(bob, "late")->future().get().text, "that cottage is empty");
  }
}

TEST_F(LoopTest, AStopAfterTheAnswerKeepsTheAnswer) {
  auto r = outcome(send(mayor, "late stop"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "done anyway");
  EXPECT_EQ(t.db()->one<std::string>("SELECT status FROM turns"), "done");
  EXPECT_EQ(t.db()->one<std::string>("SELECT status FROM tasks"), "done");
}

TEST_F(LoopTest, AMessageToAnAgentRemovedDuringTheSayIsRefused) {
  std::int64_t bob = t.create_agent(town, "Bob", "Helps.", "", std::nullopt, std::nullopt);
  t.db()->run("UPDATE agents SET placed=1 WHERE id=?", bob);
  before_delivery = [this](std::int64_t target) { t.remove_agent(target); };
  try {
    t.say_with(bob, "are you there?", {});
    ADD_FAILURE() << "the message was reported sent";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "nobody lives in that cottage any more");
  }
  before_delivery = nullptr;
  EXPECT_EQ(t.db()->one<std::int64_t>("SELECT COUNT(*) FROM turns WHERE agent_id=?", bob), 0);
}

TEST_F(LoopTest, CancellationHandlersRunOutsideTheEngineLocks) {
  // Stopping one task: the handler can look up turn tokens.
  std::atomic<bool> free_tokens{false};
  script.in_stop_handler = [&] {
    free_tokens = runs_alongside([id = mayor](const Tolvet& e) { e.turn_token(id); });
  };
  auto running = send(mayor, "block");
  ASSERT_TRUE(script.wait_blocked(1));
  t.stop_task(*t.current_task(mayor));
  EXPECT_EQ(outcome(running).text, "stopped by the human");
  EXPECT_TRUE(free_tokens);

  // Removing an agent: the handler can look agents up in the registry.
  std::int64_t bob = t.create_agent(town, "Bob", "Helps.", "", std::nullopt, std::nullopt);
  t.db()->run("UPDATE agents SET placed=1 WHERE id=?", bob);
  std::atomic<bool> free_registry{false};
  script.in_stop_handler = [&] {
    free_registry = runs_alongside([bob](const Tolvet& e) { e.state_of(bob); });
  };
  auto other = send(bob, "block");
  ASSERT_TRUE(script.wait_blocked(2));
  t.remove_agent(bob);
  EXPECT_TRUE(free_registry);
  script.in_stop_handler = nullptr;
}
