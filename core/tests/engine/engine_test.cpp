#include "statement_log.hpp"
#include "store/time.hpp"
#include "store/seed.hpp"
#include "temp_home.hpp"
#include "event_drain.hpp"
#include "fake_provider.hpp"
#include "engine/engine.hpp"
#include "engine/helpers.hpp"
#include "engine/instance_lock.hpp"
#include "sandbox/staging.hpp"
#include "tools/slugify.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

class EngineTest : public HomeTest {
 protected:
  EngineTest()
      : no_anthropic_("ANTHROPIC_API_KEY", std::nullopt),
        no_openai_("OPENAI_API_KEY", std::nullopt),
        no_model_("TOLVET_STARTER_MODEL", std::nullopt),
        no_starters_("TOLVET_STARTERS", std::nullopt) {}

  static EngineOptions quiet() {
    EngineOptions o;
    o.start_clock = false;
    return o;
  }

  Tolvet open(EngineOptions o = quiet()) { return Tolvet::open(Paths::resolve(), std::move(o)); }

  // Drains the events a receiver holds now.
  static std::vector<std::string> drain(EventChannel::Receiver& r) {
    std::vector<std::string> types;
    while (auto item = r.try_recv())
      if (auto* e = std::get_if<Event>(&*item)) types.emplace_back(event_type(*e));
    return types;
  }

 private:
  ScopedEnv no_anthropic_, no_openai_, no_model_, no_starters_;
};

struct Closer {
  Tolvet t;
  ~Closer() { t.shutdown(); }
};

}  // namespace

TEST_F(EngineTest, FreshHomeFoundsOrvaneOnRehearsal) {
  Tolvet t = open();
  Closer c{t};
  auto towns = t.db()->tolvets();
  ASSERT_EQ(towns.size(), 1u);
  EXPECT_EQ(towns[0].name, "Orvane");
  EXPECT_EQ(towns[0].x, 0.0);
  EXPECT_EQ(towns[0].z, 0.0);
  auto agents = t.db()->agents(false);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(agents[0].is_mayor);
  EXPECT_EQ(agents[0].model, "rehearsal");
  EXPECT_EQ(agents[0].prompt, seed::mayor().prompt);
  EXPECT_EQ(t.current_tolvet(), towns[0].id);
  // The default model the file named cannot be used without a key: it becomes "rehearsal".
  EXPECT_EQ(t.settings().default_model, "rehearsal");
  EXPECT_NE(read_file(home() / "settings.toml").find("\"rehearsal\""), std::string::npos);
  EXPECT_EQ(t.db()->kv_get("migrated:web-for-all"), "1");
  EXPECT_EQ(t.db()->kv_get("migrated:mayor-files"), "1");
  t.wait_for_daily_copy();
  EXPECT_TRUE(fs::exists(home() / "backups" / ("daily-" + db::today() + ".sqlite")));
  EXPECT_EQ(read_file(home() / "tolvet.lock"), std::to_string(::getpid()));
  EXPECT_EQ(t.boot_id().size(), 16u);
  EXPECT_TRUE(t.agent_handle(agents[0].id).has_value());
}

TEST_F(EngineTest, StartersAndStarterModel) {
  ScopedEnv starters("TOLVET_STARTERS", std::string("1"));
  ScopedEnv model("TOLVET_STARTER_MODEL", std::string(" ollama:tiny "));
  Tolvet t = open();
  Closer c{t};
  auto agents = t.db()->agents(false);
  ASSERT_EQ(agents.size(), 4u);
  std::vector<std::string> slugs;
  for (const auto& a : agents) {
    slugs.push_back(a.slug);
    EXPECT_EQ(a.model, "ollama:tiny");
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"mayor", "typewriter", "news-watcher", "newsmaker"}));
}

// With nothing else connected, the first settlement starts on the local model only when the Ollama at
// the settings' address lists it.
TEST_F(EngineTest, FirstSettlementTakesTheLocalModelOnlyWhenOllamaListsIt) {
  struct Case {
    const char* name;
    std::vector<const char*> listed;
    const char* model;
  };
  const std::vector<Case> cases = {
      {"other models", {"llama3:latest", "qwen3.6:latest"}, "rehearsal"},
      {"the model", {"llama3:latest", "qwen3.6:35b-a3b"}, "ollama:qwen3.6:35b-a3b"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home());
    Json models = Json::array();
    for (const char* name : c.listed) models.push_back(Json{{"name", name}, {"model", name}});
    FakeProvider ollama;
    ollama.push(ScriptedReply::json(200, Json{{"models", models}}));
    write_file(home() / "settings.toml", "[ollama]\nbase_url = \"" + ollama.base_url() + "\"\n");
    Tolvet t = open();
    Closer closer{t};
    auto agents = t.db()->agents(false);
    ASSERT_EQ(agents.size(), 1u) << c.name;
    EXPECT_EQ(agents[0].model, c.model) << c.name;
    EXPECT_EQ(t.settings().default_model, c.model) << c.name;
    ASSERT_EQ(ollama.requests().size(), 1u) << c.name;
    EXPECT_EQ(ollama.requests()[0].target, "/api/tags");
  }
}

TEST_F(EngineTest, OnlyExactlyOneAddsStartersAndBlankModelIsUnset) {
  ScopedEnv starters("TOLVET_STARTERS", std::string("true"));
  ScopedEnv model("TOLVET_STARTER_MODEL", std::string("   "));
  Tolvet t = open();
  Closer c{t};
  auto agents = t.db()->agents(false);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].model, "rehearsal");
}

TEST_F(EngineTest, SecondEngineOnTheSameHomeIsRefused) {
  Tolvet t = open();
  Closer c{t};
  try {
    open();
    FAIL() << "a second engine opened";
  } catch (const AlreadyRunning& e) {
    EXPECT_EQ(e.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(std::string(e.what()), "Wendle is already running this village (pid " + std::to_string(::getpid()) + ")");
  }
}

TEST_F(EngineTest, ReopenRefreshesSeededTextsButFoundsNothing) {
  {
    Tolvet t = open();
    Closer c{t};
    auto g = t.db();
    std::int64_t town = g->tolvets().front().id;
    const auto& updates = seed::text_updates();
    g->run("UPDATE agents SET prompt=? WHERE is_mayor=1", updates[3].first);
    g->run("UPDATE agents SET role=? WHERE is_mayor=1", updates[0].first);
    g->create_agent(town, "writer", "r", updates[1].first, "rehearsal", {"files"}, false);
    g->create_agent(town, "reader", updates[2].first, "p", "rehearsal", {"web", "shell"}, false);
  }
  Tolvet t = open();
  Closer c{t};
  EXPECT_EQ(t.db()->tolvets().size(), 1u);
  auto agents = t.db()->agents(false);
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].prompt, seed::mayor().prompt);
  EXPECT_EQ(agents[0].role, seed::mayor().role);
  EXPECT_EQ(agents[1].prompt, seed::starters()[0].prompt);
  // Only exact matches change: a role equal to an old prompt text is still replaced, as a role.
  EXPECT_EQ(agents[2].role, seed::starters()[1].prompt);
  // The web migration ran once, at the first start: later agents are not changed by it.
  EXPECT_EQ(agents[2].tools, (std::vector<std::string>{"web", "shell"}));
}

TEST(SeedTexts, OlderMayorPromptIsItsFirst334Characters) {
  const auto& u = seed::text_updates();
  ASSERT_EQ(u.size(), 5u);
  EXPECT_EQ(u[4].first.size(), 334u);
  EXPECT_TRUE(std::string(seed::mayor().prompt).starts_with(u[4].first));
  EXPECT_EQ(u[3].first.substr(0, 25), "You keep the tolvet runni");
  EXPECT_EQ(u[1].first.substr(0, 30), "You are the tolvet's writer. P");
}

TEST_F(EngineTest, DamagedDatabaseIsRecoveredThroughTheHook) {
  fs::create_directories(home());
  write_file(home() / "tolvet.sqlite", std::string(4096, 'x'));
  EngineOptions o = quiet();
  int calls = 0;
  o.hooks.recover_damaged_db = [&](const Paths& p) -> std::optional<std::string> {
    ++calls;
    fs::remove(p.database);
    return "daily-2025-01-01.sqlite";
  };
  Tolvet t = open(std::move(o));
  Closer c{t};
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.db()->kv_get("recovered_from"), "daily-2025-01-01.sqlite");
  EXPECT_EQ(t.db()->tolvets().size(), 1u);
}

TEST_F(EngineTest, DamagedDatabaseWithoutCopyFailsWithTheOpenError) {
  fs::create_directories(home());
  write_file(home() / "tolvet.sqlite", std::string(4096, 'x'));
  try {
    open();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is_damaged_database(e));
  }
  // The lock was released with the failed start.
  Tolvet t = [&] {
    fs::remove(home() / "tolvet.sqlite");
    return open();
  }();
  t.shutdown();
}

TEST_F(EngineTest, SettingsReloadWhenTheFileChanges) {
  Tolvet t = open();
  Closer c{t};
  auto events = t.subscribe();
  EXPECT_EQ(t.settings().daily_budget, 5.0);
  EXPECT_TRUE(drain(events).empty());

  std::string text = read_file(home() / "settings.toml");
  auto at = text.find("daily_budget = 5");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 16, "daily_budget = 9");
  write_file(home() / "settings.toml", text);
  fs::last_write_time(home() / "settings.toml", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(t.settings().daily_budget, 9.0);
  EXPECT_EQ(t.settings().daily_budget, 9.0);
  EXPECT_EQ(drain(events), (std::vector<std::string>{"settings"}));

  // A broken file keeps the last good settings, without an event.
  write_file(home() / "settings.toml", "daily_budget = [");
  fs::last_write_time(home() / "settings.toml", fs::file_time_type::clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(t.settings().daily_budget, 9.0);
  EXPECT_TRUE(drain(events).empty());

  // A deleted file is written again from the template and read.
  fs::remove(home() / "settings.toml");
  EXPECT_EQ(t.settings().daily_budget, 5.0);
  EXPECT_TRUE(fs::exists(home() / "settings.toml"));

  // The engine's own save is not read back as a change.
  Settings s = t.settings();
  drain(events);
  s.daily_budget = 12;
  t.save_settings(s);
  EXPECT_EQ(drain(events), (std::vector<std::string>{"settings", "budget"}));
  EXPECT_EQ(t.settings().daily_budget, 12.0);
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(EngineTest, SharedSettingsFollowTheFileAndStayAsTheyWere) {
  Tolvet t = open();
  Closer c{t};
  auto events = t.subscribe();
  auto set_budget = [&](const std::string& from, const std::string& to, int seconds) {
    std::string text = read_file(home() / "settings.toml");
    auto at = text.find("daily_budget = " + from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 15 + from.size(), "daily_budget = " + to);
    write_file(home() / "settings.toml", text);
    fs::last_write_time(home() / "settings.toml", fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
  };
  const auto first = t.shared_settings();
  EXPECT_EQ(first->daily_budget, 5.0);
  // Unchanged file: the same record, no copy and no event.
  EXPECT_EQ(t.shared_settings(), first);
  EXPECT_EQ(t.settings(), *first);
  EXPECT_EQ(t.budget_now().second, 5.0);
  EXPECT_TRUE(drain(events).empty());

  // An edit of the file: a new record, read once; the one handed out before stays as it was.
  set_budget("5", "9", 5);
  const auto edited = t.shared_settings();
  EXPECT_EQ(edited->daily_budget, 9.0);
  EXPECT_EQ(first->daily_budget, 5.0);
  EXPECT_EQ(t.shared_settings(), edited);
  EXPECT_EQ(t.settings().daily_budget, 9.0);
  EXPECT_EQ(drain(events), (std::vector<std::string>{"settings"}));
  // The turn's budget readings see the edit at their next reading.
  set_budget("9", "7", 10);
  EXPECT_EQ(t.budget_now().second, 7.0);
  const std::int64_t town = t.current_tolvet();
  const std::int64_t mayor = t.db()->mayor(town).id;
  EXPECT_NE(t.budget_line(mayor).find("of $7.00 today"), std::string::npos);
  EXPECT_EQ(edited->daily_budget, 9.0);

  // A broken file keeps the last good record.
  const auto good = t.shared_settings();
  write_file(home() / "settings.toml", "daily_budget = [");
  fs::last_write_time(home() / "settings.toml", fs::file_time_type::clock::now() + std::chrono::seconds(15));
  EXPECT_EQ(t.shared_settings()->daily_budget, 7.0);
  EXPECT_EQ(*t.shared_settings(), *good);
  // A deleted file is written again from the template and read.
  fs::remove(home() / "settings.toml");
  EXPECT_EQ(t.shared_settings()->daily_budget, 5.0);

  // A save and a reload each make a new record.
  Settings s = t.settings();
  s.daily_budget = 12;
  t.save_settings(s);
  const auto saved = t.shared_settings();
  EXPECT_EQ(saved->daily_budget, 12.0);
  EXPECT_EQ(good->daily_budget, 7.0);
  EXPECT_EQ(t.shared_settings(), saved);
  set_budget("12", "3", 20);
  t.reload_settings();
  EXPECT_EQ(t.shared_settings()->daily_budget, 3.0);
  EXPECT_EQ(saved->daily_budget, 12.0);
}

TEST_F(EngineTest, CurrentSettlement) {
  Tolvet t = open();
  Closer c{t};
  std::int64_t first = t.db()->tolvets().front().id;
  struct Case {
    std::optional<std::string> stored;
    std::int64_t want;
  } cases[] = {{"7", 7}, {"+7", 7}, {"-3", -3}, {" 7", first}, {"seven", first}, {std::nullopt, first}};
  for (const auto& c : cases) {
    if (c.stored)
      t.db()->kv_set("current_tolvet", *c.stored);
    else
      t.db()->kv_del("current_tolvet");
    EXPECT_EQ(t.current_tolvet(), c.want) << c.stored.value_or("(none)");
  }
  t.db()->run("DELETE FROM agents");
  t.db()->run("DELETE FROM tolvets");
  EXPECT_EQ(t.current_tolvet(), 1);
}

TEST_F(EngineTest, CreatingAndRemovingAgents) {
  Tolvet t = open();
  Closer c{t};
  std::int64_t town = t.current_tolvet();
  auto events = t.subscribe();
  EXPECT_THROW(
      {
        try {
          t.create_agent(town, "###", "Helper", "", std::nullopt, std::nullopt);
        } catch (const Error& e) {
          EXPECT_EQ(e.text(), "give it a name");
          throw;
        }
      },
      Error);

  std::int64_t id = t.create_agent(town, "Spreadsheet Tidier #2", "Tidies sheets.", "  ", std::nullopt, std::nullopt);
  AgentRow a = t.db()->agent(id);
  EXPECT_EQ(a.slug, "spreadsheet-tidier-2");
  EXPECT_EQ(a.model, t.settings().default_model);
  EXPECT_EQ(a.tools, (std::vector<std::string>{"files", "web", "library", "mail", "notes", "petition"}));
  EXPECT_EQ(a.prompt, "Tidies sheets. Keep answers short.");
  EXPECT_TRUE(t.agent_handle(id).has_value());
  EXPECT_EQ(drain(events), (std::vector<std::string>{"agents"}));

  try {
    t.create_agent(town, "spreadsheet tidier 2", "x", "y", std::nullopt, std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "there is already a cottage called spreadsheet-tidier-2");
  }

  std::int64_t mayor = t.db()->mayor(town).id;
  for (auto op : {+[](Tolvet& t, std::int64_t id) { t.remove_agent(id); },
                  +[](Tolvet& t, std::int64_t id) { t.removal_choices(id); },
                  +[](Tolvet& t, std::int64_t id) { t.remove_agent_keeping(id, true, true, true); }}) {
    try {
      op(t, mayor);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "the Mayor stays");
    }
  }

  // Removal keeping files moves the workspace under "kept"; notes become a library note.
  fs::path ws = t.workspace(a);
  write_file(ws / "draft.md", "hello");
  t.db()->set_notes(id, "  ab  ");
  Json choices = t.removal_choices(id);
  EXPECT_EQ(choices["notes_chars"], 2);
  EXPECT_EQ(choices["files"], 2);  // draft.md and .tmp
  EXPECT_EQ(choices["chats"], 0);
  auto heard = t.subscribe();
  t.remove_agent_keeping(id, true, true, false);
  // An open library hears of the kept note.
  auto told = only<ev::Library>(tolvet::testing::drain(heard));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].tolvet_id, a.tolvet_id);
  EXPECT_FALSE(fs::exists(ws));
  bool found = false;
  for (const auto& e : fs::directory_iterator(home() / "kept"))
    if (e.path().filename().string().starts_with("spreadsheet-tidier-2-") && fs::exists(e.path() / "draft.md"))
      found = true;
  EXPECT_TRUE(found);
  EXPECT_TRUE(t.db()->agent(id).removed_at.has_value());
  EXPECT_FALSE(t.agent_handle(id).has_value());
  EXPECT_EQ(t.db()->notes(id), "");
  EXPECT_EQ(t.db()->one<std::string>("SELECT title FROM library WHERE tags='kept'"), "Notes kept from @spreadsheet-tidier-2");
  // The slug can be used again.
  EXPECT_NO_THROW(t.create_agent(town, "Spreadsheet Tidier 2", "x", "y", std::nullopt, std::nullopt));
}

TEST_F(EngineTest, RemovalThatFailsLeavesTheAgentWorking) {
  Tolvet t = open();
  Closer c{t};
  std::int64_t id = t.create_agent(t.current_tolvet(), "Keeper", "Keeps.", "", std::nullopt, std::nullopt);
  // "kept" is a file, so the workspace cannot be kept.
  write_file(home() / "kept", "not a folder");
  EXPECT_THROW(t.remove_agent_keeping(id, false, true, true), Error);
  EXPECT_FALSE(t.db()->agent(id).removed_at.has_value());
  EXPECT_TRUE(t.agent_handle(id).has_value());
}

TEST_F(EngineTest, AgentKeys) {
  Tolvet t = open();
  Closer c{t};
  std::int64_t town = t.current_tolvet();
  std::int64_t id = t.create_agent(town, "coder", "Codes.", "", std::string("gpt-5"), std::nullopt);
  try {
    t.set_agent_key(id, "ollama", Secret("k"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "an agent can have its own key for Anthropic or OpenAI");
  }
  EXPECT_FALSE(t.agent_key(id, "ollama").has_value());
  t.set_agent_key(id, "openai", Secret("sk-own"));
  t.set_agent_key(id, "anthropic", Secret("sk-ant-own"));
  Settings s = t.settings();
  AgentRow a = t.db()->agent(id);
  Settings mine = t.agent_settings(s, a);
  ASSERT_TRUE(mine.openai.api_key.has_value());
  EXPECT_TRUE(mine.openai.api_key->equals("sk-own"));
  EXPECT_FALSE(mine.anthropic.api_key.has_value());  // an OpenAI model takes only the OpenAI key
  t.set_agent_key(id, "openai", std::nullopt);
  EXPECT_FALSE(t.agent_key(id, "openai").has_value());
  t.remove_agent(id);
  EXPECT_FALSE(t.agent_key(id, "anthropic").has_value());
}

TEST_F(EngineTest, ClockRunsItsStepsAndNoticesANewBudgetDay) {
  EngineOptions o;
  o.clock_period = std::chrono::milliseconds(1);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t ticks = 0;
  o.hooks.clock_steps = [&](const Tolvet&, std::uint64_t tick) {
    std::lock_guard lock(mu);
    ticks = tick;
    cv.notify_all();
  };
  std::atomic<std::int64_t> now_s{std::chrono::system_clock::to_time_t(*db::parse_timestamp("2025-01-01T12:00:00Z"))};
  clock::Override moving([&] { return std::chrono::system_clock::from_time_t(now_s.load()); });
  ScopedEnv zone("TZ", std::string("UTC"));
  ::tzset();
  Tolvet t = open(std::move(o));
  Closer c{t};
  auto events = t.subscribe();
  auto wait_ticks = [&](std::uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return ticks >= n; });
  };
  auto budget_events = [&] {
    int n = 0;
    for (const auto& type : drain(events)) n += type == "budget";
    return n;
  };
  // Ticks count up from 1, and the same day brings no recheck (a recheck always sends "budget").
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(budget_events(), 0);
  // The next day is noticed within a tick and rechecked once.
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu);
    seen = ticks;
  }
  now_s += 86400;
  ASSERT_TRUE(wait_ticks(seen + 3));
  EXPECT_EQ(budget_events(), 1);
}

TEST(EngineHelpers, PureComputations) {
  auto targets = helpers::apns_targets({"apns-dev:abc", "apns:abc", "apns-dev:", "https://push.example/x"});
  EXPECT_EQ(targets[0], (Json{{"token", "abc"}, {"sandbox", true}}));
  EXPECT_EQ(targets[1], (Json{{"token", "abc"}, {"sandbox", false}}));
  EXPECT_EQ(targets[2], (Json{{"token", ""}, {"sandbox", true}}));
  EXPECT_EQ(targets[3], (Json{{"token", ""}, {"sandbox", false}}));
  using Goods = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(helpers::trade_offer_goods({{"wood", 3}, {"stone", 0}, {"fish", 1}}), (Goods{{"fish", 1}, {"wood", 3}}));
  EXPECT_EQ(helpers::construction_goods({{"coins", 10}, {"plank", 2}, {"stone", 1}, {"co", 1}}),
            (Goods{{"co", 1}, {"plank", 2}, {"stone", 1}}));
  auto link = [](const std::string& l) -> std::optional<std::string> {
    if (l.find("https://") != std::string::npos) return l;
    return std::nullopt;
  };
  EXPECT_EQ(helpers::signin_failure_lines({"starting", "error: denied", "  ", "open https://x/login"}, link),
            (std::vector<std::string>{"error: denied", "starting"}));
}

TEST(Slugify, Rule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Spreadsheet Tidier #2", "spreadsheet-tidier-2"}, {"Übersetzer", "bersetzer"}, {"", ""},
               {"---", ""}, {"  News--Watcher  ", "news-watcher"}, {"a/../b", "a-b"}};
  for (const auto& c : cases) EXPECT_EQ(tools::slugify(c.in), c.out) << c.in;
}

TEST_F(EngineTest, ShutdownReleasesTheDataHomeAtOnce) {
  Tolvet first = open();
  Tolvet copy = first;  // handles may outlive the engine's work
  first.shutdown();
  Tolvet second = open();
  Closer c{second};
  EXPECT_EQ(second.db()->tolvets().size(), 1u);
}

TEST_F(EngineTest, ConnectorLoginMovesAreReportedOnlyWhenSomeMoved) {
  struct Case {
    std::function<int(const Paths&)> migrate;
    std::string line;  // what start-up prints about it
  } cases[] = {
      {[](const Paths&) -> int { throw Error("the keyring is locked"); }, ""},
      {[](const Paths&) { return 0; }, ""},
      {[](const Paths&) { return 2; }, "moved 2 connector logins into the Keychain\n"},
  };
  for (auto& c : cases) {
    EngineOptions o = quiet();
    o.hooks.migrate_vault = c.migrate;
    ::testing::internal::CaptureStderr();
    Tolvet t = open(std::move(o));
    t.shutdown();
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("connector logins not moved"), std::string::npos) << printed;
    if (c.line.empty())
      EXPECT_EQ(printed.find("connector logins"), std::string::npos) << printed;
    else
      EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
  }
}

TEST_F(EngineTest, StartUpRemovesWhatKilledCopiesLeft) {
  write_file(home() / "saves" / "monday.sqlite.part-321", "half");
  write_file(home() / "backups" / "daily-2025-01-01.sqlite.part-321-journal", "half");
  write_file(home() / ".export-20250101-000000-321-0.sqlite", "phones");
  write_file(home() / "saves" / "monday.sqlite", "whole");
  // A killed run's staged copy of a person's file.
  write_file(home() / sandbox::kStagingFolder / "run-Ab12Cd" / "0" / "notes.txt", "the person's notes");
  Closer c{open()};
  EXPECT_FALSE(fs::exists(home() / sandbox::kStagingFolder));
  EXPECT_FALSE(fs::exists(home() / "saves" / "monday.sqlite.part-321"));
  EXPECT_FALSE(fs::exists(home() / "backups" / "daily-2025-01-01.sqlite.part-321-journal"));
  EXPECT_FALSE(fs::exists(home() / ".export-20250101-000000-321-0.sqlite"));
  EXPECT_EQ(read_file(home() / "saves" / "monday.sqlite"), "whole");
}

TEST_F(EngineTest, StartAfterACleanCloseOnlyReads) {
  {
    Tolvet t = open();
    t.wait_for_daily_copy();
    t.shutdown();
  }
  for (int start = 0; start < 2; ++start) {
    StatementLog log;
    Tolvet t = open();
    Closer c{t};
    t.wait_for_daily_copy();
    // Only the log mode, which every connection sets.
    EXPECT_EQ(log.writes(), std::vector<std::string>{"PRAGMA journal_mode=WAL;"}) << "start " << start;
  }
}

TEST_F(EngineTest, StartAfterAKillStillClosesAndUpdatesWhatItFinds) {
  {
    Tolvet t = open();
    t.shutdown();
  }
  struct Case {
    const char* name;
    std::function<void(Db&)> leave;    // what a killed run (or an older version) left
    std::function<bool(Db&)> handled;  // true once the start has dealt with it
  } cases[] = {
      {"a queued message left running",
       [](Db& db) {
         db.run("INSERT INTO queue(agent_id, text, position, status, created_at) VALUES(1, 'q', 1, 'running', 'then')");
       },
       [](Db& db) {
         return db.one<std::string>("SELECT answer FROM queue ORDER BY id DESC LIMIT 1") ==
                "Wendle closed before the answer came";
       }},
      {"a turn left running",
       [](Db& db) {
         const auto town = db.tolvets().front().id;
         const auto agent = db.agents(false).front().id;
         db.turn_start(db.task_new(town, std::nullopt, agent, work::TaskOrigin::human), agent, std::nullopt, "gone");
       },
       [](Db& db) {
         return db.one<std::string>("SELECT status FROM turns ORDER BY id DESC LIMIT 1") == "interrupted" &&
                db.one<std::string>("SELECT status FROM tasks ORDER BY id DESC LIMIT 1") == "interrupted";
       }},
      {"a task left running without its turn",
       [](Db& db) {
         db.task_new(db.tolvets().front().id, std::nullopt, db.agents(false).front().id, work::TaskOrigin::human);
       },
       [](Db& db) { return db.one<std::string>("SELECT status FROM tasks ORDER BY id DESC LIMIT 1") == "interrupted"; }},
      {"a grant of an earlier run",
       [](Db& db) { db.grant_add(db.general_project(db.tolvets().front().id), "folder", "/srv", "gone"); },
       [](Db& db) { return db.one<std::int64_t>("SELECT COUNT(*) FROM grants") == 0; }},
      {"an earlier seeded prompt",
       [](Db& db) { db.run("UPDATE agents SET prompt=? WHERE is_mayor=1", seed::text_updates()[4].first); },
       [](Db& db) {
         return db.one<std::string>("SELECT prompt FROM agents WHERE is_mayor=1") == seed::mayor().prompt;
       }},
      {"an earlier seeded role",
       [](Db& db) { db.run("UPDATE agents SET role=? WHERE is_mayor=1", seed::text_updates()[0].first); },
       [](Db& db) { return db.one<std::string>("SELECT role FROM agents WHERE is_mayor=1") == seed::mayor().role; }},
  };
  for (auto& c : cases) {
    {
      Db db = Db::open(Paths::resolve().database);
      c.leave(db);
      ASSERT_FALSE(c.handled(db)) << c.name;
    }
    {
      StatementLog log;
      Tolvet t = open();
      Closer closer{t};
      t.wait_for_daily_copy();
      EXPECT_GT(log.writes().size(), 1u) << c.name;
      EXPECT_TRUE(c.handled(*t.db())) << c.name;
    }
    // Handled once: the start after it finds nothing left to write.
    StatementLog log;
    Tolvet t = open();
    Closer closer{t};
    t.wait_for_daily_copy();
    EXPECT_EQ(log.writes(), std::vector<std::string>{"PRAGMA journal_mode=WAL;"}) << c.name;
  }
}
