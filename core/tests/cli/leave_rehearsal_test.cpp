// Leaving the rehearsal: the model pairs in order (the fake programs, a loopback Ollama that must list
// the model, and stored keys), the Mayor and the others, the default model, removed agents, exact model names,
// TOLVET_STARTER_MODEL, the events, and the start-up line.
#include "engine_home.hpp"
#include "fake_cli.hpp"
#include "fake_provider.hpp"
#include "rpc_calls.hpp"

#include "base/clock.hpp"
#include "cli/rehearsal.hpp"
#include "net/http_client.hpp"
#include "providers/route.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A clock that moves an hour on every reading, so no remembered sign-in answer is ever reused. It
// starts in the year 2106, well inside the nanosecond clock's range (which ends in 2262).
clock::Time hours_apart() {
  static std::atomic<long> n{1200000};
  return clock::Time(std::chrono::hours(n++));
}

// A settlement of four agents (the Mayor and three starters), all on the rehearsal model, with the
// fake programs on PATH (Claude Code and Codex signed out, no Gemini key) and a closed Ollama port.
class LeaveRehearsal : public EngineHomeTest {
 protected:
  LeaveRehearsal()
      : starters_("TOLVET_STARTERS", "1"),
        home_env_("HOME", (tmp_.path() / "home").string()),
        codex_home_("CODEX_HOME", std::nullopt),
        gemini_key_("GEMINI_API_KEY", std::nullopt),
        clock_(hours_apart) {
    options.hooks.ollama_lists = [this](const Settings& s, std::string_view model) {
      if (!probing) return false;  // the first settlement starts on the rehearsal model
      return providers::ollama_lists(http_, s.ollama.base_url, model);
    };
    signed_out();
    engine();
    probing = true;
    {
      FakeProvider gone;
      closed_ = gone.base_url();
    }
    set_ollama(closed_);
  }
  ~LeaveRehearsal() override { shut_down(); }

  void signed_out() {
    fake.scenario_for("auth status", json::array({step("out", R"({"loggedIn": false})")}));
    fake.scenario_for("login status", json::array({step("exit", 1)}));
  }
  void set_ollama(const std::string& url) {
    Settings s = engine().settings();
    s.ollama.base_url = url;
    engine().save_settings(s);
  }
  void store_key(const std::string& provider) {
    Settings::save_key(engine().paths().settings, provider, Secret("sk-" + provider + "-test"));
    engine().reload_settings();
  }
  // An Ollama model list with these names.
  static ScriptedReply listing(const std::vector<std::string>& names) {
    json models = json::array();
    for (const auto& n : names) models.push_back(json{{"name", n}, {"model", n}, {"size", 1}});
    return ScriptedReply::json(200, json{{"models", models}});
  }
  // Model of each agent by slug, removed agents too.
  std::map<std::string, std::string> models() {
    std::map<std::string, std::string> out;
    for (const auto& a : engine().db()->agents(true)) out[a.slug] = a.model;
    return out;
  }
  std::map<std::string, std::string> all_on(const std::string& mayor, const std::string& others) {
    auto out = models();
    for (auto& [slug, model] : out) model = slug == "mayor" ? mayor : others;
    return out;
  }

  ScopedEnv starters_;
  TempDir tmp_;
  ScopedEnv home_env_, codex_home_, gemini_key_;
  clock::Override clock_;
  FakeCli fake;
  http::Client http_;
  std::atomic<bool> probing{false};
  std::string closed_;
};

struct Case {
  const char* name;
  bool anthropic, claude, codex, gemini, openai, ollama;
  const char* mayor;   // nullptr: nothing changes
  const char* others;
};

class LeaveRehearsalPairs : public LeaveRehearsal, public ::testing::WithParamInterface<Case> {};

TEST_P(LeaveRehearsalPairs, TheFirstUsableRowDecides) {
  const Case& c = GetParam();
  if (c.anthropic) store_key("anthropic");
  if (c.openai) store_key("openai");
  if (c.claude) fake.scenario_for("auth status", json::array({step("out", R"({"loggedIn": true})")}));
  if (c.codex) fake.scenario_for("login status", json::array());
  std::optional<ScopedEnv> gemini;
  if (c.gemini) gemini.emplace("GEMINI_API_KEY", "");
  FakeProvider ollama;
  if (c.ollama) {
    ollama.push(listing({"llama3:latest", "qwen3.6:35b-a3b"}));
    set_ollama(ollama.base_url() + "//");
  }
  const auto before = models();
  ASSERT_EQ(before.size(), 4u);
  auto events = engine().subscribe();

  const int moved = accounts::leave_rehearsal(engine());

  if (!c.mayor) {
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(models(), before);
    EXPECT_EQ(engine().settings().default_model, "rehearsal");
    EXPECT_TRUE(drain_types(events).empty());
  } else {
    EXPECT_EQ(moved, 4);
    EXPECT_EQ(models(), all_on(c.mayor, c.others));
    EXPECT_EQ(engine().settings().default_model, c.others);
    auto types = drain_types(events);
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"agents", "settings"}));
  }
  // The Claude Code check runs in every case; Ollama is asked only when no earlier row decided.
  EXPECT_EQ(fake.runs_for("auth status"), 1);
  if (c.ollama) {
    const bool asked = !c.anthropic && !c.claude && !c.codex && !c.gemini && !c.openai;
    ASSERT_EQ(ollama.requests().size(), asked ? 1u : 0u);
    if (asked) {
      EXPECT_EQ(ollama.requests()[0].target, "/api/tags");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LeaveRehearsalPairs,
    ::testing::Values(
        Case{"AnthropicKeyBeforeClaudeCode", true, true, true, true, true, true, "claude-sonnet-5-5", "claude-haiku-5-5"},
        Case{"ClaudeCode", false, true, true, true, true, true, "claude-code:sonnet", "claude-code:haiku"},
        Case{"Codex", false, false, true, true, true, true, "chatgpt:default", "chatgpt:default"},
        Case{"Gemini", false, false, false, true, true, true, "gemini:default", "gemini:default"},
        Case{"OpenAiKeyStopsBeforeOllama", false, false, false, false, true, true, nullptr, nullptr},
        Case{"Ollama", false, false, false, false, false, true, "ollama:qwen3.6:35b-a3b", "ollama:qwen3.6:35b-a3b"},
        Case{"Nothing", false, false, false, false, false, false, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Ollama counts only when its answer lists the model the agents would move to; any other answer, like
// no answer, leaves everything as it was.
TEST_F(LeaveRehearsal, OllamaMustListTheModel) {
  struct Answer {
    const char* name;
    ScriptedReply reply;
    bool moves;
  };
  const std::vector<Answer> answers = {
      {"other models", listing({"llama3:latest", "qwen3.6:latest", "qwen3.6:35b"}), false},
      {"no models", listing({}), false},
      {"not JSON", ScriptedReply::text(200, "<html>it works</html>", "text/html"), false},
      {"another shape", ScriptedReply::json(200, json{{"models", "qwen3.6:35b-a3b"}}), false},
      {"the model", listing({"llama3:latest", "qwen3.6:35b-a3b"}), true},
  };
  for (const Answer& a : answers) {
    FakeProvider ollama;
    ollama.push(a.reply);
    set_ollama(ollama.base_url());
    const auto before = models();
    auto events = engine().subscribe();
    EXPECT_EQ(accounts::leave_rehearsal(engine()), a.moves ? 4 : 0) << a.name;
    EXPECT_EQ(ollama.requests().size(), 1u) << a.name;
    if (!a.moves) {
      EXPECT_EQ(models(), before) << a.name;
      EXPECT_EQ(engine().settings().default_model, "rehearsal") << a.name;
      EXPECT_TRUE(drain_types(events).empty()) << a.name;
    } else {
      EXPECT_EQ(models(), all_on("ollama:qwen3.6:35b-a3b", "ollama:qwen3.6:35b-a3b"));
      EXPECT_EQ(engine().settings().default_model, "ollama:qwen3.6:35b-a3b");
    }
  }
}

TEST_F(LeaveRehearsal, ProgramsMustBeInstalledAsWellAsSignedIn) {
  fake.scenario_for("login status", json::array());
  ScopedEnv key("GEMINI_API_KEY", "");
  fake.remove("codex");
  fake.remove("gemini");
  EXPECT_EQ(accounts::leave_rehearsal(engine()), 0);
  EXPECT_EQ(engine().settings().default_model, "rehearsal");
}

TEST_F(LeaveRehearsal, TheStarterModelVariableKeepsEverythingUnlessBlank) {
  store_key("anthropic");
  const auto before = models();
  {
    ScopedEnv given("TOLVET_STARTER_MODEL", "ollama:llama3");
    EXPECT_EQ(accounts::leave_rehearsal(engine()), 0);
    EXPECT_EQ(models(), before);
    EXPECT_EQ(fake.runs_for("auth status"), 0);
  }
  ScopedEnv blank("TOLVET_STARTER_MODEL", " \t ");
  EXPECT_EQ(accounts::leave_rehearsal(engine()), 4);
  EXPECT_EQ(models(), all_on("claude-sonnet-5-5", "claude-haiku-5-5"));
}

TEST_F(LeaveRehearsal, RemovedAgentsMoveAndOnlyTheExactNameCounts) {
  std::int64_t removed = 0, upper = 0, spaced = 0;
  for (const auto& a : engine().db()->agents(false)) {
    if (a.slug == "typewriter") removed = a.id;
    if (a.slug == "news-watcher") upper = a.id;
    if (a.slug == "newsmaker") spaced = a.id;
  }
  engine().remove_agent(removed);
  AgentChanges to_upper, to_spaced;
  to_upper.model = "Rehearsal";
  to_spaced.model = "rehearsal ";
  engine().db()->update_agent_fields(upper, to_upper);
  engine().db()->update_agent_fields(spaced, to_spaced);
  store_key("anthropic");

  EXPECT_EQ(accounts::leave_rehearsal(engine()), 2);  // the Mayor and the removed agent
  auto m = models();
  EXPECT_EQ(m["mayor"], "claude-sonnet-5-5");
  EXPECT_EQ(m["typewriter"], "claude-haiku-5-5");
  EXPECT_EQ(m["news-watcher"], "Rehearsal");
  EXPECT_EQ(m["newsmaker"], "rehearsal ");
}

TEST_F(LeaveRehearsal, OnlyTheDefaultModelLeftCountsNothing) {
  AgentChanges change;
  change.model = "claude-haiku-5-5";
  for (const auto& a : engine().db()->agents(true)) engine().db()->update_agent_fields(a.id, change);
  store_key("anthropic");
  EXPECT_EQ(accounts::leave_rehearsal(engine()), 0);
  EXPECT_EQ(engine().settings().default_model, "claude-haiku-5-5");

  // With neither agents nor the default model on the rehearsal, nothing is even asked.
  EXPECT_EQ(accounts::leave_rehearsal(engine()), 0);
  EXPECT_EQ(fake.runs_for("auth status"), 1);
}

TEST_F(LeaveRehearsal, OnlyTheModelIsWrittenAndOtherSettingsStay) {
  Settings s = engine().settings();
  s.daily_budget = 7.5;
  engine().save_settings(s);
  AgentChanges role;
  role.role = "keeps the ledger";
  const std::int64_t tolvet = engine().current_tolvet();
  const std::int64_t mayor = engine().db()->mayor(tolvet).id;
  engine().db()->update_agent_fields(mayor, role);
  store_key("anthropic");
  EXPECT_EQ(accounts::leave_rehearsal(engine()), 4);
  const AgentRow row = engine().db()->agent(mayor);
  EXPECT_EQ(row.role, "keeps the ledger");
  EXPECT_EQ(row.model, "claude-sonnet-5-5");
  EXPECT_EQ(engine().settings().daily_budget, 7.5);
  EXPECT_EQ(engine().settings().default_model, "claude-haiku-5-5");
}

// Storing a key answers at once; the agents move in the background and the interface is told.
TEST_F(LeaveRehearsal, StoringAKeyMovesTheAgentsAfterTheAnswer) {
  shut_down();
  options.hooks.leave_rehearsal = [](const Tolvet& t) { return accounts::leave_rehearsal(t); };
  Tolvet& t = engine();
  auto events = t.subscribe();
  EXPECT_EQ(call(t, R"({"op":"set_key","provider":"openai","key":""})"), (Json{{"stored", false}}));
  EXPECT_EQ(call(t, R"({"op":"set_key","provider":"anthropic","key":"sk-ant-x","check":false})"),
            (Json{{"stored", true}}));
  // The move ends with `agents` and then `settings`.
  const auto moved = all_on("claude-sonnet-5-5", "claude-haiku-5-5");
  bool agents_seen = false;
  while (auto item = events.recv()) {
    auto* e = std::get_if<Event>(&*item);
    if (e && std::holds_alternative<ev::Agents>(*e)) agents_seen = true;
    if (agents_seen && e && std::holds_alternative<ev::Settings>(*e) && models() == moved) break;
  }
  EXPECT_EQ(models(), moved);
  EXPECT_EQ(t.settings().default_model, "claude-haiku-5-5");
}

// Start-up moves the agents with the program's own hook and says how many moved.
TEST_F(LeaveRehearsal, StartUpSaysHowManyAgentsMoved) {
  FakeProvider ollama;
  ollama.push(listing({"qwen3.6:35b-a3b"}));
  set_ollama(ollama.base_url());
  shut_down();
  options.hooks.leave_rehearsal = [](const Tolvet& t) { return accounts::leave_rehearsal(t); };
  ::testing::internal::CaptureStderr();
  engine();
  shut_down();  // start-up's move has ended once the engine is down
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("4 agents moved off the rehearsal stand-in to a real model\n"), std::string::npos) << err;

  // The next start finds nobody on the rehearsal model and says nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(models(), all_on("ollama:qwen3.6:35b-a3b", "ollama:qwen3.6:35b-a3b"));
  shut_down();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("agents moved off"), std::string::npos);
}

}  // namespace
}  // namespace tolvet::testing
