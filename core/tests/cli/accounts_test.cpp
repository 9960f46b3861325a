// The coding-agent accounts: Claude Code's status check (remembered 30 seconds, asked afresh by
// status_now, killed at its limit, ".claude.json" when it cannot answer), Codex's notes, Gemini
// CLI, the shell quoting read back by a real shell, the install and sign-in commands, the
// terminal window, the watch of a terminal sign-in and the settings view's accounts.
#include "engine_home.hpp"
#include "event_drain.hpp"
#include "fake_cli.hpp"

#include "base/clock.hpp"
#include "cli/accounts.hpp"
#include "cli/lines.hpp"
#include "dispatch/hooks.hpp"
#include "settings/neighbours.hpp"
#include "settings/settings.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A fixed instant far from every other test's, so no remembered answer of another test is reused.
clock::Time far_instant() {
  static std::atomic<long> n{2000000};
  return clock::Time(std::chrono::hours(n += 1000));
}

json out(const std::string& line) { return step("out", line); }

// A home folder and Codex folder of the test's own, the fake programs first on PATH, and a clock
// the test moves.
class Accounts : public ::testing::Test {
 protected:
  Accounts()
      : home_env_("HOME", (tmp_.path() / "home").string()),
        codex_home_("CODEX_HOME", std::nullopt),
        gemini_key_("GEMINI_API_KEY", std::nullopt),
        brew_("TOLVET_BREW", std::nullopt),
        npm_("TOLVET_NPM", std::nullopt),
        start_(far_instant()),
        now_(start_),
        clock_([this] { return now_.load(); }) {
    fs::create_directories(home());
  }

  fs::path home() const { return tmp_.path() / "home"; }
  void at(std::chrono::milliseconds since_start) { now_ = start_ + since_start; }
  void claude_says(const std::string& line) { fake.scenario_for("auth status", json::array({out(line)})); }

  TempDir tmp_;
  ScopedEnv home_env_, codex_home_, gemini_key_, brew_, npm_;
  FakeCli fake;
  clock::Time start_;
  std::atomic<clock::Time> now_;
  clock::Override clock_;
};

TEST_F(Accounts, ClaudeCodesAnswerIsRememberedForThirtySecondsUnlessAskedAfresh) {
  claude_says(R"({"loggedIn": true, "authMethod": "claude.ai"})");
  EXPECT_EQ(accounts::status("claude"), (accounts::Account{true, true, std::nullopt}));
  EXPECT_EQ(fake.runs_for("auth status"), 1);
  json log = json::parse(fake.file("log-auth status.json"));
  EXPECT_EQ(log["argv"], json::array({"auth", "status"}));
  // The check gets the clean environment: none of this process's keys.
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE",
                                         "SHELL", "__CF_USER_TEXT_ENCODING"};
  for (const auto& [name, value] : log["env"].items()) EXPECT_TRUE(allowed.contains(name)) << name;
  EXPECT_EQ(log["env"]["PATH"].get<std::string>().substr(0, fake.folder().native().size()), fake.folder().native());

  claude_says(R"({"loggedIn": false})");
  at(29999ms);
  EXPECT_TRUE(accounts::status("claude").signed_in);
  EXPECT_EQ(fake.runs_for("auth status"), 1);
  // Asked afresh: the program runs again and its answer is remembered from now.
  EXPECT_FALSE(accounts::status_now("claude").signed_in);
  EXPECT_EQ(fake.runs_for("auth status"), 2);
  claude_says(R"({"loggedIn": true})");
  at(45s);
  EXPECT_FALSE(accounts::status("claude").signed_in);
  EXPECT_EQ(fake.runs_for("auth status"), 2);
  at(60s);
  EXPECT_TRUE(accounts::status("claude").signed_in);
  EXPECT_EQ(fake.runs_for("auth status"), 3);
}

TEST_F(Accounts, ClaudeCodesOutputDecides) {
  struct Case {
    json steps;
    bool signed_in;
    bool remembered;  // a program's own answer is; the fallback's is not
  };
  const std::vector<Case> cases = {
      {json::array({out(R"({"loggedIn": true})")}), true, true},
      {json::array({out(R"({"loggedIn": "true"})")}), false, true},  // a string is not a yes
      {json::array({out(R"({"email": "x@y"})")}), false, true},
      {json::array({out("  [1, 2]  ")}), false, true},
      {json::array({out(R"({"loggedIn": true})"), step("exit", 3)}), true, true},  // the status is not looked at
      {json::array({step("out_raw", R"(  {"loggedIn":true} )")}), true, true},
      {json::array({out("Not logged in")}), false, false},                         // not JSON: the file decides
      {json::array({out("")}), false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    at(std::chrono::hours(i + 1));
    fake.scenario_for("auth status", c.steps);
    const int before = fake.runs_for("auth status");
    EXPECT_EQ(accounts::claude_signed_in(), c.signed_in) << i;
    fake.scenario_for("auth status", json::array({out(R"({"loggedIn": true})")}));
    EXPECT_EQ(accounts::claude_signed_in(), c.remembered ? c.signed_in : true) << i;
    EXPECT_EQ(fake.runs_for("auth status"), before + (c.remembered ? 1 : 2)) << i;
  }
}

TEST_F(Accounts, AHungStatusCheckIsKilledAtSixSecondsAndTheFileAnswersUnremembered) {
  fake.scenario_for("auth status", json::array({step("grandchild", true), step("hang", true)}));
  std::vector<std::chrono::milliseconds> limits;
  auto at_once = [&](std::chrono::milliseconds limit, std::stop_token) {
    limits.push_back(limit);
    while (!fs::exists(fake.folder() / "grandchild.pid")) std::this_thread::yield();
    return true;
  };
  write_file(home() / ".claude.json", R"({"oauthAccount": {"emailAddress": "a@b"}})");
  EXPECT_TRUE(accounts::claude_signed_in(at_once));
  EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>{6s});
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
  EXPECT_TRUE(ends(json::parse(fake.file("log-auth status.json"))["pid"].get<pid_t>()));

  // Nothing was remembered: the next status asks the program again.
  claude_says(R"({"loggedIn": false})");
  EXPECT_FALSE(accounts::status("claude").signed_in);
  EXPECT_EQ(fake.runs_for("auth status"), 2);
}

TEST_F(Accounts, TheClaudeFileFallback) {
  fake.remove("claude");  // no program: the file alone decides, and nothing is remembered
  struct Case {
    std::optional<std::string> file;
    bool signed_in;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {R"({"oauthAccount": null})", false},
                                         {R"({"oauthAccount": {}})", true},
                                         {R"({"oauthAccount": "a@b"})", false},
                                         {R"({})", false},
                                         {"not json", false},
                                         {R"([{"oauthAccount": {}}])", false}}) {
    fs::remove(home() / ".claude.json");
    if (c.file) write_file(home() / ".claude.json", *c.file);
    EXPECT_EQ(accounts::status("claude"), (accounts::Account{false, c.signed_in, std::nullopt}))
        << c.file.value_or("(none)");
  }
}

TEST_F(Accounts, CodexNotesNameThePlainFile) {
  const fs::path codex_home = tmp_.path() / "codex";
  ScopedEnv env("CODEX_HOME", codex_home.string());
  fake.scenario_for("login status", json::array());  // exit 0: signed in
  EXPECT_EQ(accounts::status("chatgpt"), (accounts::Account{true, true, std::nullopt}));

  write_file(codex_home / "auth.json", "{}");
  at(1h);
  EXPECT_EQ(accounts::status("chatgpt"),
            (accounts::Account{true, true,
                               "An older ChatGPT login is still in a plain file (" + (codex_home / "auth.json").string() +
                                   "). Wendle uses the one in your Keychain; Codex's \"codex logout\" removes the file "
                                   "if you don't use Codex yourself."}));
  fake.scenario_for("login status", json::array({step("exit", 1)}));
  at(2h);
  EXPECT_EQ(accounts::status("chatgpt"),
            (accounts::Account{true, false,
                               "Your ChatGPT login is in a plain file any program could read. Sign in again and Wendle "
                               "keeps it in your Keychain instead."}));
  fake.remove("codex");
  at(3h);
  EXPECT_EQ(accounts::status("chatgpt").installed, false);
  EXPECT_EQ(accounts::status("chatgpt").signed_in, false);
}

TEST_F(Accounts, GeminiAndUnknownNames) {
  EXPECT_EQ(accounts::status("gemini"), (accounts::Account{true, false, std::nullopt}));
  write_file(home() / ".gemini" / "oauth_creds.json", "{}");
  EXPECT_EQ(accounts::status("gemini"), (accounts::Account{true, true, std::nullopt}));
  fake.remove("gemini");
  EXPECT_EQ(accounts::status("gemini"), (accounts::Account{false, true, std::nullopt}));

  claude_says(R"({"loggedIn": true})");
  for (std::string name : {"Claude", "claude ", " gemini", "codex", "", "CHATGPT"}) {
    EXPECT_EQ(accounts::status(name), accounts::Account{}) << name;
    EXPECT_EQ(accounts::status_now(name), accounts::Account{}) << name;
    try {
      accounts::command(name);
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "there's no account sign-in for " + name);
    }
  }
  EXPECT_EQ(fake.runs_for("auth status"), 0);
}

// What /bin/sh prints for `printf %s <quoted>`.
std::string read_back(const std::string& quoted) {
  platform::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "printf %s " + quoted};
  spec.folder = "/";
  platform::Process child = platform::Process::start(spec);
  return claude_code::read_lines(child, nullptr).out;
}

TEST(AccountsQuoting, TheShellReadsEveryTextBackUnchanged) {
  EXPECT_EQ(accounts::sh("/a b/it's"), R"('/a b/it'\''s')");
  EXPECT_EQ(accounts::sh(""), "''");
  EXPECT_EQ(accounts::sh("''"), R"(''\'''\''')");
  for (std::string text : {"/usr/local/bin/claude", "/a b/it's", "'", "''", "$HOME `id` $(id)", "a\\b\"c",
                           "tab\there", "new\nline", "*?[a]~", "-n", "cli_auth_credentials_store=\"keyring\"",
                           "ünïcødé ✓"})
    EXPECT_EQ(read_back(accounts::sh(text)), text) << text;
}

TEST_F(Accounts, TheInstallCommandPrefersHomebrewThenNpm) {
  fake.add("brew");
  fake.add("npm");
  const std::string brew = accounts::sh(fake.program("brew").native());
  const std::string npm = accounts::sh(fake.program("npm").native());
  ScopedEnv only_fakes("PATH", fake.folder().string());
  EXPECT_EQ(accounts::install("@openai/codex", "codex"), brew + " install codex");
  fake.remove("brew");
  EXPECT_EQ(accounts::install("@openai/codex", "codex"), npm + " install -g @openai/codex");
  fake.remove("npm");
  EXPECT_EQ(accounts::install("@openai/codex", "codex"), std::nullopt);
  // The variables name the installers wherever they are.
  const fs::path elsewhere = tmp_.path() / "it's here" / "npm";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(TOLVET_FAKE_CLI, elsewhere);
  ScopedEnv named("TOLVET_NPM", elsewhere.string());
  EXPECT_EQ(accounts::install("@google/gemini-cli", "gemini-cli"),
            accounts::sh(elsewhere.native()) + " install -g @google/gemini-cli");
}

TEST_F(Accounts, TheSignInCommands) {
  const std::string store = R"('cli_auth_credentials_store="keyring"')";
  const std::string hint =
      R"(echo 'Choose "Sign in with Google" and finish in your browser. When Gemini shows its prompt, type /quit.')";
  ScopedEnv only_fakes("PATH", fake.folder().string());
  auto q = [&](const std::string& name) { return accounts::sh(fake.program(name).native()); };

  // Installed programs sign in.
  EXPECT_EQ(accounts::command("claude"), q("claude") + " auth login");
  EXPECT_EQ(accounts::command("chatgpt"), q("codex") + " login -c " + store);
  EXPECT_EQ(accounts::command("gemini"), hint + "; " + q("gemini"));

  // Missing programs are installed by package name first.
  for (const char* name : {"claude", "codex", "gemini"}) fake.remove(name);
  fake.add("brew");
  fake.add("npm");
  EXPECT_EQ(accounts::command("claude"), q("npm") + " install -g @anthropic-ai/claude-code && claude auth login");
  EXPECT_EQ(accounts::command("chatgpt"), q("brew") + " install codex && codex login -c " + store);
  EXPECT_EQ(accounts::command("gemini"), q("brew") + " install gemini-cli && " + hint + " && gemini");
  fake.remove("brew");
  EXPECT_EQ(accounts::command("chatgpt"), q("npm") + " install -g @openai/codex && codex login -c " + store);
  EXPECT_EQ(accounts::command("gemini"), q("npm") + " install -g @google/gemini-cli && " + hint + " && gemini");

  // Without an installer the command only says what is needed.
  fake.remove("npm");
  EXPECT_EQ(accounts::command("claude"),
            "echo 'Wendle needs Node.js (https://nodejs.org) to install Claude Code. Install it, then press Sign in "
            "again.'");
  EXPECT_EQ(accounts::command("chatgpt"),
            "echo 'Wendle needs Homebrew (https://brew.sh) or Node.js (https://nodejs.org) to install the ChatGPT app. "
            "Install one, then press Sign in again.'");
  EXPECT_EQ(accounts::command("gemini"),
            "echo 'Wendle needs Homebrew (https://brew.sh) or Node.js (https://nodejs.org) to install Gemini. Install "
            "one, then press Sign in again.'");
}

TEST_F(Accounts, TheTerminalRunsTheCommandAsOneArgument) {
  // A program folder with a quote and a backslash in its name reaches the terminal unchanged.
  const fs::path odd = tmp_.path() / "it's \"odd\" \\ here" / "claude";
  fs::create_directories(odd.parent_path());
  fs::copy_file(TOLVET_FAKE_CLI, odd);
  ScopedEnv named("TOLVET_CLAUDE", odd.string());
  ScopedEnv secret("ANTHROPIC_API_KEY", "sk-ant-not-for-terminals");
  fake.add("x-terminal-emulator");
  fake.scenario_for("-e", json::array());

  const std::string line = accounts::open_terminal("claude");
  EXPECT_EQ(line, accounts::sh(odd.native()) + " auth login");
  ASSERT_TRUE(fake.wait_for("log--e.json"));
  json log = json::parse(fake.file("log--e.json"));
  EXPECT_EQ(log["argv"], json::array({"-e", "sh", "-c", line}));
  EXPECT_FALSE(log["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(log["env"]["HOME"], home().string());
  EXPECT_EQ(read_back(accounts::sh(line)), line);

  // No terminal: the message carries the command to run by hand.
  fake.remove("x-terminal-emulator");
  ScopedEnv no_terminal("PATH", fake.folder().string());
  try {
    accounts::open_terminal("claude");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "couldn't open Terminal; run this in a terminal instead: " + line);
  }
  try {
    accounts::open_terminal("Gemini");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "there's no account sign-in for Gemini");
  }
}

TEST_F(Accounts, TheSettingsViewListsTheThreeAccountsInNameOrder) {
  claude_says(R"({"loggedIn": true})");
  write_file(home() / ".gemini" / "oauth_creds.json", "{}");
  fake.remove("codex");
  dispatch::install_account_view();
  // The first view asks for the status on the view's own thread; the next shows it.
  Settings::view(Settings{}, "settings.toml");
  ASSERT_EQ(settings::await_neighbour_refreshes(1, kPatience), 1u);
  SettingsView v = Settings::view(Settings{}, "settings.toml");
  settings::set_neighbours({});
  EXPECT_EQ(json(v)["accounts"].dump(),
            R"({"chatgpt":{"installed":false,"note":null,"signed_in":false},)"
            R"("claude":{"installed":true,"note":null,"signed_in":true},)"
            R"("gemini":{"installed":true,"note":null,"signed_in":true}})");
  nlohmann::ordered_json ordered = v;
  EXPECT_EQ(ordered["accounts"]["claude"].dump(), R"({"installed":true,"signed_in":true,"note":null})");
  EXPECT_TRUE(v.claude_code_installed);
}

// ---- The watch of a terminal sign-in ----

class AccountWatch : public EngineHomeTest {
 protected:
  AccountWatch() : home_env_("HOME", (tmp_.path() / "home").string()), gemini_key_("GEMINI_API_KEY", std::nullopt) {
    options.hooks.leave_rehearsal = [this](const Tolvet&) {
      ++left;
      return 0;
    };
  }
  ~AccountWatch() override { shut_down(); }

  // Runs the watch of "gemini" from `start`; `at_poll` runs before the status of each poll is
  // taken (1 for the first). Answers the number of polls waited for.
  int watch_gemini(accounts::Account start, const std::function<void(int)>& at_poll) {
    int polls = 0;
    accounts::watch(engine(), "gemini", start, [&](std::chrono::milliseconds every, std::stop_token) {
      EXPECT_EQ(every, 3s);
      at_poll(++polls);
      return true;
    });
    return polls;
  }

  TempDir tmp_;
  ScopedEnv home_env_, gemini_key_;
  FakeCli fake;
  std::atomic<int> left{0};  // calls of the leave_rehearsal hook (one is start-up's)
};

TEST_F(AccountWatch, AnAccountThatNeverChangesIsPolled200TimesQuietly) {
  auto events = engine().subscribe();
  const int polls = watch_gemini({true, false, std::nullopt}, [](int) {});
  EXPECT_EQ(polls, 200);
  EXPECT_TRUE(drain_types(events).empty());
  shut_down();
  EXPECT_EQ(left.load(), 1);
}

TEST_F(AccountWatch, EachChangeFromThePollBeforeIsAnnouncedAndSigningInEndsTheWatch) {
  fake.remove("gemini");
  auto events = engine().subscribe();
  std::vector<std::vector<std::string>> seen;
  const int polls = watch_gemini({false, false, std::nullopt}, [&](int poll) {
    seen.push_back(drain_types(events));
    if (poll == 3) fake.add("gemini");                                     // installed
    if (poll == 7) write_file(tmp_.path() / "home" / ".gemini" / "oauth_creds.json", "{}");  // signed in
  });
  EXPECT_EQ(polls, 7);
  const std::vector<std::string> both = {"settings", "agents"};
  // Announced on the poll that saw the change only (the next poll's drain shows it).
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{}, {}, {}, both, {}, {}, {}}));
  EXPECT_EQ(drain_types(events), both);
  shut_down();
  EXPECT_EQ(left.load(), 2);  // start-up's, and the sign-in's
}

TEST_F(AccountWatch, TheWatchEndsWhenTheEngineShutsDown) {
  std::atomic<int> polls{0};
  std::thread watcher([&] {
    accounts::watch(engine(), "gemini", {}, [&](std::chrono::milliseconds every, std::stop_token stop) {
      ++polls;
      return claude_code::wait_for(every * 1000, stop);
    });
  });
  while (polls.load() == 0) std::this_thread::yield();
  engine().shutdown();
  watcher.join();
  EXPECT_EQ(polls.load(), 1);
}

TEST_F(AccountWatch, SignInOpensTheTerminalAndAnswersItsCommand) {
  fake.add("x-terminal-emulator");
  fake.scenario_for("-e", json::array());
  std::atomic<int> polls{0};
  const std::string line = accounts::sign_in(engine(), "gemini", [&](std::chrono::milliseconds, std::stop_token) {
    ++polls;
    return false;  // no polls
  });
  EXPECT_EQ(line, accounts::command("gemini"));
  ASSERT_TRUE(fake.wait_for("log--e.json"));
  EXPECT_EQ(json::parse(fake.file("log--e.json"))["argv"], json::array({"-e", "sh", "-c", line}));
  shut_down();
  EXPECT_EQ(polls.load(), 1);

  fake.remove("x-terminal-emulator");
  ScopedEnv no_terminal("PATH", fake.folder().string());
  polls = 0;
  EXPECT_THROW(accounts::sign_in(engine(), "gemini", [&](std::chrono::milliseconds, std::stop_token) {
    ++polls;
    return false;
  }),
               Error);
  shut_down();
  EXPECT_EQ(polls.load(), 0);  // nothing is watched when the terminal did not open
}

}  // namespace
}  // namespace tolvet::testing
