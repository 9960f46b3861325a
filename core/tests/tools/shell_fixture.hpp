#pragma once

// The shell tool's tests' engine: a person's home folder beside the test program, a data home, the
// Mayor with the shell tool, and the petitions and terminal lines a command leaves.

#include "tools/shell.hpp"

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "patience.hpp"
#include "sandbox/allow.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/run.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/view.hpp"
#include "desktop/data_home.hpp"
#include "served/folder.hpp"
#include "confine/sandbox.hpp"
#include "confine/network.hpp"
#include "temp_home.hpp"
#include "tools/taint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>

namespace tolvet::shell_testing {

using namespace tolvet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where the test's folders go: beside the test program, or, where it lies in a hidden entry of a
// home folder (a build in ~/.cache), in the nearest folder above that entry. What lies in such an
// entry is the home's own machinery, which no rule ever reaches, whatever the test asks of it.
inline fs::path beside_the_program() {
  fs::path here = fs::canonical(fs::current_path());
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::canonical(h, ec);
    if (ec || !sandbox::within(here, home)) continue;
    fs::path at = home;
    for (const fs::path& part : here.lexically_relative(home)) {
      if (sandbox::home_machinery(part.native())) break;
      at /= part;
    }
    here = at;
  }
  return here;
}

// A folder beside the test program rather than in /tmp, which the sandbox replaces anyway: what
// keeps a command out of it must be the rule under test.
struct OwnFolder {
  fs::path path;
  explicit OwnFolder(std::string_view stem) {
    static std::mt19937_64 rng{std::random_device{}()};
    path = beside_the_program() / (std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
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
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::canonical(h, ec);
    if (!ec && sandbox::within(here, home)) return true;
  }
  return false;
}

// Whether the test program lies in a temporary folder, for which a rule stands like for a home's.
inline bool built_in_a_temporary_folder() {
  const fs::path here = fs::canonical(fs::current_path());
  return std::any_of(sandbox::temporary_folders().begin(), sandbox::temporary_folders().end(), [&](const fs::path& t) {
    std::error_code ec;
    const fs::path folder = fs::canonical(t, ec);
    return !ec && sandbox::within(here, folder);
  });
}

// Whether a run given the network gets one here: slirp4netns makes none for an account this
// machine keeps its network device from (a /dev/net/tun that is root's alone); such a run goes
// without.
inline bool real_network() { return !platform::network_unavailable(platform::kTun); }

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
    // The turn an answered petition starts is answered at once, with no model: nothing reaches a
    // provider's address, and no fault of a turn files a petition beside the ones a test looks at.
    o.hooks.turn_runner = [](const Tolvet&, std::int64_t, const MessageOrigin&, const std::string&,
                             const std::vector<std::int64_t>&, const std::optional<std::string>&,
                             std::stop_token) { return TurnResult::answered(""); };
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
    o.wait = 0ms;  // a petition answers "Held" at once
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

}  // namespace tolvet::shell_testing
