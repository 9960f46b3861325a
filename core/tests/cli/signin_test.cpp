// Signing Claude Code and Codex in from inside the program: the link and code rules, the records,
// and whole sign-ins with the fake programs (login printing its link and reading the code, status
// checks, npm and Homebrew installing a program) on a clock the test moves tick by tick.
#include "engine_home.hpp"
#include "fake_cli.hpp"
#include "give_up.hpp"

#include "base/clock.hpp"
#include "cli/signin.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

json out(const std::string& line) { return step("out", line); }
// A step with a second member.
json step2(const std::string& what, const json& value, const std::string& also, const json& other) {
  json s = step(what, value);
  s[also] = other;
  return s;
}

std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

TEST(SignInLink, WhereTheLinkEnds) {
  const std::string twenty = "abcdefghij0123456789";
  struct Case {
    std::string line;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {"Open https://" + twenty + " to sign in", "https://" + twenty},
      {"https://abc then more", std::nullopt},  // 11 bytes
      {"https://a.bcd", "https://a.bcd"},       // 13 bytes
      {"https://a.bc", std::nullopt},           // 12 bytes
      {"<https://example.com/a?b=c>", "https://example.com/a?b=c"},
      {"\"https://example.com/a\"", "https://example.com/a"},
      {"'https://example.com/a'", "https://example.com/a"},
      {"Visit https://example.com/a.", "https://example.com/a."},
      {"(see https://example.com/a)", "https://example.com/a)"},
      {"https://example.com/a\tnext", "https://example.com/a"},
      {"https://example.com/a\u00a0next", "https://example.com/a"},  // no-break space
      {"https://example.com/a\u3000next", "https://example.com/a"},  // ideographic space
      {"https://example.com/ü/a b", "https://example.com/ü/a"},
      {"http://example.com/plain", std::nullopt},
      {"first https://one.example/x then https://two.example/y", "https://one.example/x"},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(signin::link_in(c.line), c.link) << c.line;
}

TEST(SignInCode, BadCodesAreRefusedBeforeAnythingElse) {
  const std::string bad = "paste the code from the sign-in page";
  for (const std::string& c : std::vector<std::string>{"", "   ", "\t\n", std::string(401, 'x'),
                                                       " " + std::string(401, 'x') + " ", "ab\tcd", "ab\ncd",
                                                       "ab\x7f" "cd", "ab\u0085cd", "ab\u009fcd", "ab\x01"})
    EXPECT_EQ(refusal([&] { signin::code("nobody", c); }), bad) << c;
  // Codes that pass the check reach the record lookup.
  for (const std::string& c : std::vector<std::string>{std::string(400, 'x'), "  " + std::string(400, 'y') + "\n",
                                                       "code#with-ü\u00a0", "ab\u00a0cd"})
    EXPECT_EQ(refusal([&] { signin::code("nobody", c); }), "no sign-in is waiting for a code") << c;
}

TEST(SignInRecords, SetKeepsTheSlotAndStatesAreSorted) {
  EXPECT_EQ(signin::get("zeta"), std::nullopt);
  signin::set(signin::stage("zeta", "failed", "https://x.example/y", "why"));
  auto first = signin::get("zeta");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, (signin::SignIn{"zeta", "failed", "https://x.example/y", "why"}));
  ASSERT_TRUE(first->second);
  signin::set(signin::stage("zeta", "done"));
  EXPECT_EQ(signin::get("zeta")->second, first->second);
  auto other = std::make_shared<signin::Slot>();
  signin::set(signin::stage("zeta", "browser"), other);
  EXPECT_EQ(signin::get("zeta")->second, other);
  signin::set(signin::stage("alpha", "done"));

  std::vector<std::string> names;
  for (const auto& s : signin::states()) names.push_back(s.provider);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "alpha"), names.end());

  nlohmann::ordered_json j = signin::stage("alpha", "done");
  EXPECT_EQ(j.dump(), R"({"provider":"alpha","stage":"done","url":null,"message":null})");
  json sorted = signin::SignIn{"zeta", "code", "https://a.example/b", std::nullopt};
  EXPECT_EQ(sorted.dump(), R"({"message":null,"provider":"zeta","stage":"code","url":"https://a.example/b"})");
}

// A clock far from the real time, moved by the ticks the test lets pass. It starts in the year 2141:
// the system clock counts nanoseconds and cannot go past 2262.
clock::Time far_instant() {
  static std::atomic<long> n{1500000};
  return clock::Time(std::chrono::hours(n += 1000));
}

class SignInFlow : public EngineHomeTest {
 protected:
  SignInFlow()
      : home_env_("HOME", (tmp_.path() / "home").string()),
        codex_home_("CODEX_HOME", (tmp_.path() / "codex").string()),
        browser_("BROWSER", "/bin/true"),
        secret_("ANTHROPIC_API_KEY", "sk-ant-never-for-programs"),
        brew_("TOLVET_BREW", std::nullopt),
        npm_("TOLVET_NPM", std::nullopt),
        base_(far_instant()),
        clock_([this] { return base_ + std::chrono::milliseconds(offset_ms_.load()); }) {
    fs::create_directories(tmp_.path() / "home");
    options.hooks.leave_rehearsal = [this](const Tolvet&) {
      ++left;
      return 0;
    };
    // Claude Code is signed in once "status.json" says so; Codex is signed out.
    fake.scenario_for("auth status", json::array({step2("cat", "status.json", "or", R"({"loggedIn":false})")}));
    fake.scenario_for("login status", json::array({step("exit", 1)}));
  }
  ~SignInFlow() override {
    {
      std::lock_guard lock(mu_);
      free_ticks_ = true;
    }
    cv_.notify_all();
    shut_down();
  }

  // The wait the sign-in is given: the installer's limit passes only when `install_times_out`;
  // each tick waits until the test lets one pass and moves the clock by it.
  claude_code::Waiter waiter() {
    return [this](std::chrono::milliseconds limit, std::stop_token stop) {
      std::unique_lock lock(mu_);
      if (limit == std::chrono::milliseconds(signin::kInstallLimit)) {
        if (install_times_out) {
          lock.unlock();
          return fake.wait_for("grandchild.pid");  // the installer is at work
        }
        cv_.wait(lock, stop, [] { return false; });
        return false;
      }
      EXPECT_EQ(limit, 2s);
      if (!cv_.wait(lock, stop, [&] { return granted_ > 0 || free_ticks_; })) return false;
      // Let free, ticks come as if the machine were slow: a minute apart.
      offset_ms_ += free_ticks_ ? 60000 : limit.count();
      if (!free_ticks_) --granted_;
      return true;
    };
  }
  void let_ticks_pass(int n) {
    {
      std::lock_guard lock(mu_);
      granted_ += n;
    }
    cv_.notify_all();
  }
  void let_all_ticks_pass() {
    {
      std::lock_guard lock(mu_);
      free_ticks_ = true;
    }
    cv_.notify_all();
  }

  // Waits (at most the tests' patience) until the provider's record is at `stage`; answers it.
  signin::SignIn until(const std::string& provider, const std::string& stage) {
    const GiveUpAfter give_up(kPatience);
    while (true) {
      auto current = signin::get(provider);
      if (current && current->first.stage == stage) return current->first;
      if (!events_.recv(give_up.token())) {
        ADD_FAILURE() << provider << " never reached " << stage << "; it is "
                      << (current ? current->first.stage : std::string("(none)"));
        return current ? current->first : signin::SignIn{};
      }
    }
  }

  signin::SignIn start(const std::string& provider) {
    if (!subscribed_) {
      events_ = engine().subscribe();
      subscribed_ = true;
    }
    return signin::start(engine(), provider, waiter());
  }

  TempDir tmp_;
  ScopedEnv home_env_, codex_home_, browser_, secret_, brew_, npm_;
  clock::Time base_;
  std::atomic<long> offset_ms_{0};
  clock::Override clock_;
  FakeCli fake;
  std::atomic<int> left{0};
  bool install_times_out = false;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int granted_ = 0;
  bool free_ticks_ = false;
  EventChannel::Receiver events_ = EventChannel(1).subscribe();
  bool subscribed_ = false;
};

TEST_F(SignInFlow, ClaudeCodeShowsItsLinkTakesTheCodeAndIsNoticedOnATick) {
  fake.scenario_for("auth login", json::array({out("Opening your browser..."),
                                               out("If it didn't open, visit: https://claude.example/oauth?code=true&state=s1"),
                                               out("Paste code here if prompted >"), step("read_line", "code.txt"),
                                               step2("put", "status.json", "text", R"({"loggedIn":true})"),
                                               out("Login successful."), step("grandchild", true),
                                               step("hang", true)}));
  EXPECT_EQ(start("claude"), (signin::SignIn{"claude", "browser", std::nullopt, std::nullopt}));
  const signin::SignIn at_code = until("claude", "code");
  EXPECT_EQ(at_code, (signin::SignIn{"claude", "code", "https://claude.example/oauth?code=true&state=s1", std::nullopt}));

  // A second start while the first waits for its code answers the first and starts nothing.
  EXPECT_EQ(start("claude"), at_code);
  EXPECT_EQ(fake.runs_for("auth login"), 1);
  json log = json::parse(fake.file("log-auth login.json"));
  EXPECT_EQ(log["argv"], json::array({"auth", "login"}));
  EXPECT_EQ(log["env"]["BROWSER"], "/bin/true");
  EXPECT_EQ(log["env"]["CODEX_HOME"], (tmp_.path() / "codex").string());
  EXPECT_FALSE(log["env"].contains("ANTHROPIC_API_KEY"));

  signin::code("claude", "  the-code#123\u00a0 ");
  ASSERT_TRUE(fake.wait_for("status.json"));
  EXPECT_EQ(fake.file("code.txt"), "the-code#123");

  // Signed in now, but only a tick after ten seconds asks.
  let_ticks_pass(20);
  EXPECT_EQ(until("claude", "done"), (signin::SignIn{"claude", "done", std::nullopt, std::nullopt}));
  EXPECT_GT(offset_ms_.load(), 10000);
  EXPECT_TRUE(ends(log["pid"].get<pid_t>()));
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
  EXPECT_EQ(refusal([] { signin::code("claude", "again"); }), "the sign-in has finished; start it again");
  shut_down();
  EXPECT_EQ(left.load(), 2);  // start-up's, and the sign-in's
}

TEST_F(SignInFlow, AnAlreadySignedInCodexIsDoneWithoutItsLogin) {
  fake.scenario_for("login status", json::array());
  fake.scenario_for("login", json::array({out("should not run")}));
  EXPECT_EQ(start("chatgpt").stage, "browser");
  until("chatgpt", "done");
  EXPECT_EQ(fake.runs_for("login"), 0);
  shut_down();
  EXPECT_EQ(left.load(), 2);
}

TEST_F(SignInFlow, CodexKeepsItsLinkAndAnUnsignedEndSaysTheLastTwoLines) {
  fake.scenario_for("login", json::array({out("A"), out(""), out("Go to https://auth.openai.example/device?x=1"),
                                          out("B"), out("   "),
                                          step("err", "C\n"), out("see https://auth.openai.example/help"),
                                          step("exit", 1)}));
  start("chatgpt");
  // The link keeps Codex at "browser".
  signin::SignIn failed = until("chatgpt", "failed");
  json log = json::parse(fake.file("log-login.json"));
  EXPECT_EQ(log["argv"], json::array({"login", "-c", "cli_auth_credentials_store=\"keyring\""}));
  EXPECT_FALSE(log["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(failed.url, "https://auth.openai.example/device?x=1");
  // A code is still written to the ended program's input; that write fails.
  EXPECT_EQ(failed.message, "the sign-in ended without signing in: C / B");
  EXPECT_EQ(refusal([] { signin::code("chatgpt", "late"); }).rfind("could not pass the code to the sign-in program", 0),
            0u);
}

TEST_F(SignInFlow, OnlyBlankAndLinkLinesGiveNoDetail) {
  fake.scenario_for("auth login", json::array({out(""), out("https://claude.example/a-long-link"), out("  "),
                                               out("<https://claude.example/another>"), step("exit", 0)}));
  start("claude");
  EXPECT_EQ(until("claude", "failed").message, "the sign-in ended without signing in");
  EXPECT_EQ(signin::get("claude")->first.url, "https://claude.example/a-long-link");
}

TEST_F(SignInFlow, ALoginNeverFinishedTimesOutAfter900Seconds) {
  fake.scenario_for("auth login", json::array({out("visit https://claude.example/oauth/xyz"), step("hang", true)}));
  start("claude");
  until("claude", "code");
  let_all_ticks_pass();
  const signin::SignIn failed = until("claude", "failed");
  EXPECT_EQ(failed.message, "the sign-in timed out; start it again when you're ready");
  EXPECT_EQ(failed.url, "https://claude.example/oauth/xyz");
  EXPECT_GT(offset_ms_.load(), 900000);
  EXPECT_LE(offset_ms_.load(), 1020000);
  EXPECT_TRUE(ends(json::parse(fake.file("log-auth login.json"))["pid"].get<pid_t>()));
}

TEST_F(SignInFlow, ShuttingDownEndsAWaitingLogin) {
  fake.scenario_for("auth login", json::array({out("visit https://claude.example/oauth/xyz"), step("hang", true)}));
  start("claude");
  until("claude", "code");
  const pid_t login = json::parse(fake.file("log-auth login.json"))["pid"].get<pid_t>();
  shut_down();
  EXPECT_TRUE(ends(login));
  EXPECT_EQ(signin::get("claude")->first.stage, "failed");
}

TEST_F(SignInFlow, OtherProvidersAreRefused) {
  for (const std::string name : {"gemini", "Claude", "claude ", "codex"}) {
    EXPECT_EQ(refusal([&] { start(name); }),
              "Wendle signs in to Claude and ChatGPT itself; " + name + " uses Settings → Accounts");
    EXPECT_EQ(signin::get(name), std::nullopt);
  }
}

// ---- Installing first ----

TEST_F(SignInFlow, NpmInstallsClaudeCodeByItsPackageName) {
  fake.remove("claude");
  fake.add("npm");
  fake.scenario_for("install -g", json::array({step("install_as", "claude"), step("exit", 0)}));
  fake.scenario_for("auth status", json::array({out(R"({"loggedIn":true})")}));
  ScopedEnv only_fakes("PATH", fake.folder().string());
  EXPECT_EQ(start("claude"), (signin::SignIn{"claude", "installing", std::nullopt, std::nullopt}));
  until("claude", "done");
  json log = json::parse(fake.file("log-install -g.json"));
  EXPECT_EQ(log["name"], "npm");
  EXPECT_EQ(log["argv"], json::array({"install", "-g", "@anthropic-ai/claude-code"}));
  EXPECT_FALSE(log["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(log["env"].contains("BROWSER"));
  EXPECT_EQ(fake.runs_for("auth login"), 0);
}

TEST_F(SignInFlow, HomebrewInstallsCodexThenItsLoginRuns) {
  fake.remove("codex");
  fake.add("brew");
  fake.add("npm");
  fake.scenario_for("install codex", json::array({step("install_as", "codex")}));
  fake.scenario_for("login", json::array({out("Go to https://auth.openai.example/x"), step("exit", 0)}));
  ScopedEnv only_fakes("PATH", fake.folder().string());
  EXPECT_EQ(start("chatgpt").stage, "installing");
  EXPECT_EQ(until("chatgpt", "failed").message, "the sign-in ended without signing in");
  EXPECT_EQ(json::parse(fake.file("log-install codex.json"))["name"], "brew");
  EXPECT_EQ(fake.runs_for("install -g"), 0);
  EXPECT_EQ(fake.runs_for("login"), 1);
}

TEST_F(SignInFlow, InstallerFailures) {
  fake.remove("claude");
  fake.add("npm");
  ScopedEnv only_fakes("PATH", fake.folder().string());
  struct Case {
    json steps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::array({step("err", "A\nB\nC\nD\n"), step("exit", 1)}), "couldn't install Claude Code: D / C / B"},
      {json::array({step("err", "only\r\n"), step("exit", 0)}), "couldn't install Claude Code: only"},
      {json::array({step("exit", 0)}), "couldn't install Claude Code: the installer failed"},
  };
  for (const Case& c : cases) {
    fake.scenario_for("install -g", c.steps);
    start("claude");
    EXPECT_EQ(until("claude", "failed").message, c.message);
    // The failure came before any login: its input was never there.
    EXPECT_EQ(refusal([] { signin::code("claude", "x"); }), "the sign-in has finished; start it again");
  }
  fake.remove("npm");
  start("claude");
  EXPECT_EQ(until("claude", "failed").message,
            "couldn't install Claude Code: Wendle needs Node.js (https://nodejs.org) to install Claude Code. Install "
            "it, then press Sign in again.");
  fake.remove("codex");
  start("chatgpt");
  EXPECT_EQ(until("chatgpt", "failed").message,
            "couldn't install OpenAI's Codex app: Wendle needs Homebrew (https://brew.sh) or Node.js "
            "(https://nodejs.org) to install the ChatGPT app. Install one, then press Sign in again.");
}

TEST_F(SignInFlow, ASlowInstallerIsStoppedAt600Seconds) {
  fake.remove("claude");
  fake.add("npm");
  fake.scenario_for("install -g", json::array({step("grandchild", true), step("hang", true)}));
  ScopedEnv only_fakes("PATH", fake.folder().string());
  install_times_out = true;
  start("claude");
  EXPECT_EQ(until("claude", "failed").message, "installing Claude Code took too long");
  EXPECT_TRUE(ends(json::parse(fake.file("log-install -g.json"))["pid"].get<pid_t>()));
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
}

}  // namespace
}  // namespace tolvet::testing
