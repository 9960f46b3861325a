#pragma once

// An engine whose agent runs shell commands, with a home folder of its own beside the test program,
// and what the tests of the shell tool share.
#include "tools/shell.hpp"

#include "data_home.hpp"
#include "engine/engine.hpp"
#include "patience.hpp"
#include "sandbox.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox_network.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::testing {

namespace fs = std::filesystem;

// A folder beside the test program rather than in /tmp, which the sandbox replaces anyway: what
// keeps a command out of it must be the rule under test.
struct OwnFolder {
  fs::path path;
  explicit OwnFolder(std::string_view stem) {
    static std::mt19937_64 rng{std::random_device{}()};
    path = fs::current_path() / (std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(rng() % 1000000000));
    fs::create_directories(path);
  }
  ~OwnFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Whether the test program lies in a home folder (a build in the account's own).
inline bool built_in_a_home() {
  const fs::path here = fs::canonical(fs::current_path());
  for (const fs::path& h : tolvet::platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::canonical(h, ec);
    if (!ec && sandbox::within(here, home)) return true;
  }
  return false;
}

// Whether a run given the network gets one here: slirp4netns makes none for an account this
// machine keeps its network device from (a /dev/net/tun that is root's alone); such a run goes
// without.
inline bool real_network() { return !tolvet::platform::network_unavailable(tolvet::platform::kTun); }

// `path` written so that the pre-check does not read it as a path, as a command bent on getting out
// would write it: what keeps the command away from it must be the sandbox. Wherever the test's
// folders lie (under the home folder, or /tmp), the pre-check sees the same thing.
inline std::string unread(const fs::path& path) { return "${U:-/}" + path.relative_path().native(); }

class ShellTest : public HomeTest {
 protected:
  ShellTest()
      : no_anthropic_("ANTHROPIC_API_KEY", "sk-ant-test-never-shown"),
        no_starters_("TOLVET_STARTERS", std::nullopt),
        user_home_("HOME", fake_home_.path.native()) {
    EngineOptions o;
    o.start_clock = false;
    engine_ = Tolvet::open(Paths::resolve(), std::move(o));
    std::int64_t place = engine_->current_tolvet();
    agent_ = engine_->db()->mayor(place);
    agent_.tools = {"shell"};
    events_.emplace(engine_->subscribe());
  }
  ~ShellTest() override {
    events_.reset();
    if (engine_) engine_->shutdown();
  }

  void mode(const std::string& m) {
    Settings s = engine_->settings();
    s.sandbox_mode = m;
    engine_->save_settings(s);
  }
  AgentRow with_net() const {
    AgentRow a = agent_;
    a.tools.push_back("net");
    return a;
  }
  tools::ToolOutcome run(const std::string& command, std::optional<std::string> cwd = std::nullopt,
                         std::optional<AgentRow> as = std::nullopt) {
    tools::ShellOptions o;
    o.wait = std::chrono::milliseconds(0);  // a petition answers "Held" at once
    o.deadline = kPatience;
    return tools::shell(*engine_, as.value_or(agent_), command, cwd, o);
  }
  std::vector<Petition> petitions() { return engine_->db()->petitions_open(); }
  std::int64_t project() {
    std::int64_t place = engine_->current_tolvet();
    return engine_->db()->general_project(place);
  }
  TermLine last_line() {
    auto lines = engine_->term_lines();
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? TermLine{} : lines.back();
  }
  std::vector<TermLine> terminal_events() {
    std::vector<TermLine> out;
    while (auto item = events_->try_recv())
      if (auto* e = std::get_if<Event>(&*item))
        if (auto* t = std::get_if<ev::Terminal>(e)) out.push_back(t->line);
    return out;
  }

  OwnFolder fake_home_{"home"};
  std::optional<Tolvet> engine_;
  AgentRow agent_;
  std::optional<EventChannel::Receiver> events_;

 private:
  ScopedEnv no_anthropic_, no_starters_, user_home_;
  // The search path of the approved runs: the system's folders alone, whatever the test runner's own
  // holds first (a folder in the home folder, which no rule may stand behind).
  ScopedEnv system_path_{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
};

}  // namespace tolvet::testing
