// A command the sandbox refused for a path its words do not name (a script's) goes to the human
// naming that path, and its approval sees it as a path the command names: at its place, but never a
// secret, and only while it leads where the petition showed.
#include "engine/held.hpp"

#include "tools/shell.hpp"

#include "agents_home.hpp"
#include "data_home.hpp"
#include "held_petitions.hpp"
#include "patience.hpp"
#include "sandbox/precheck.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class RefusedApprovalTest : public AgentsHomeTest {
 protected:
  RefusedApprovalTest() : human_env_("HOME", (root() / "human").native()) {
    open([this](EngineOptions& o) { o.hooks.turn_runner = inbox.runner(); });
    helper = hire("helper");
    ws = engine().workspace(helper);
    write_file(human() / "Documents" / "plan.txt", "THE-PLAN\n");
    write_file(human() / "My Documents" / "plan 2.txt", "THE-SECOND-PLAN\n");
    write_file(human() / ".ssh" / "id_ed25519", "SECRET-KEY\n");
    // Outside the homes and the system's trees, there for any account: beside the test program, or
    // where the program lies in a home folder (a build in the account's own), /var/tmp, which the
    // run's root holds a folder of its own in place of.
    static std::mt19937_64 rng{std::random_device{}()};
    const std::vector<fs::path> homes = platform::home_folders();
    const bool in_a_home = std::any_of(homes.begin(), homes.end(), [](const fs::path& h) {
      std::error_code ec;
      const fs::path at = fs::canonical(h, ec);
      return !ec && sandbox::within(fs::canonical(fs::current_path()), at);
    });
    outside = (in_a_home ? fs::path("/var/tmp") : fs::current_path()) /
              ("refused-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000));
    write_file(outside / "data.txt", "MACHINE-DATA\n");
  }
  ~RefusedApprovalTest() override {
    shut_down();
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
  fs::path human() const { return root() / "human"; }

  // Has the helper's shell tool run `sh read.sh` with the script reading `path`; the petition it filed.
  Petition refused_reading(const fs::path& path) {
    write_file(ws / "read.sh", "cat '" + path.native() + "'\n");
    return held_shell_petition(engine(), helper, "sh read.sh");
  }
  // Answers the petition; the text the helper was then sent.
  std::string answer(const Petition& p, const std::string& action) { return answer_heard(engine(), inbox, p, action); }

  Inbox inbox;
  AgentRow helper;
  fs::path ws, outside;

 private:
  ScopedEnv human_env_;
  // The search path of the approved runs: the system's folders alone.
  ScopedEnv system_path_{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
};

}  // namespace

// The petition names the path the script reached for; approved, the run reads it where it lies,
// outside the homes or in one (spaces in its name and all), but a secret stays hidden from it all the same.
TEST_F(RefusedApprovalTest, AnApprovalSeesThePathTheSandboxRefusedItAsANamedOne) {
  // The machine's shared memory folder, which the run's root holds one of its own in place of.
  TempDir name;  // for its unique name only
  const fs::path shared = fs::path("/dev/shm") / name.path().filename();
  write_file(shared / "data.txt", "SHARED-DATA\n");
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } gone{shared};
  struct Case {
    fs::path path;
    std::string read;  // what the approved run prints, none for a secret
  } cases[] = {
      {outside / "data.txt", "MACHINE-DATA\n"},
      {shared / "data.txt", "SHARED-DATA\n"},
      {human() / "Documents" / "plan.txt", "THE-PLAN\n"},
      {human() / "My Documents" / "plan 2.txt", "THE-SECOND-PLAN\n"},
      {human() / ".ssh" / "id_ed25519", ""},
  };
  for (const Case& c : cases) {
    const Petition p = refused_reading(c.path);
    EXPECT_EQ(p.kind, "sandbox");
    EXPECT_EQ(p.detail["command"], "sh read.sh");
    EXPECT_EQ(p.detail["reason"], "the sandbox refused it: it reached for " + c.path.native() +
                                      ", which its command does not name")
        << p.detail.dump();
    EXPECT_EQ(p.detail["refused"], Json::array({c.path.native()}));

    answer(p, "approve");
    const TermLine line = engine().term_lines().back();
    EXPECT_EQ(line.by, "approved");
    EXPECT_EQ(line.command, "sh read.sh");
    EXPECT_EQ(line.output.value_or("").find("SECRET-KEY"), std::string::npos) << c.path;
    if (c.read.empty()) continue;
    EXPECT_EQ(line.code, 0) << c.path << "\n" << line.output.value_or("") << line.note.value_or("");
    EXPECT_EQ(line.output, c.read) << c.path;
  }
}

// A script that reaches for one unseen path after another: the approved run, refused the next one,
// leaves the human a new petition showing it with those before, whose approval sees them all.
TEST_F(RefusedApprovalTest, AnApprovedRunRefusedAnotherPathAsksAgainWithEveryPathShown) {
  const fs::path first = outside / "data.txt", second = human() / "Documents" / "plan.txt";
  write_file(ws / "read.sh", "cat '" + first.native() + "' && cat '" + second.native() + "'\n");
  tools::ShellOptions o;
  o.wait = 0ms;
  o.deadline = kPatience;
  ASSERT_TRUE(tools::shell(engine(), helper, "sh read.sh", std::nullopt, o).text.starts_with("Held: petition #"));
  const Petition p = engine().db()->petitions_open().back();
  EXPECT_EQ(p.detail["refused"], Json::array({first.native()}));

  const std::string told = answer(p, "approve");
  const std::vector<Petition> open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u) << told;
  const Petition again = open.back();
  ASSERT_NE(again.id, p.id);
  EXPECT_NE(told.find("MACHINE-DATA"), std::string::npos) << told;
  EXPECT_TRUE(told.ends_with("it waits for the human again as petition #" + std::to_string(again.id) +
                             ", whose approval sees that path too"))
      << told;
  EXPECT_EQ(again.ask, "sh read.sh");
  EXPECT_EQ(again.detail["reason"], "the sandbox refused it: it reached for " + second.native() +
                                        ", which its command does not name");
  EXPECT_EQ(again.detail["refused"], Json::array({first.native(), second.native()}));

  answer(again, "approve");
  const TermLine line = engine().term_lines().back();
  EXPECT_EQ(line.code, 0) << line.output.value_or("");
  EXPECT_EQ(line.output, "MACHINE-DATA\nTHE-PLAN\n");
  EXPECT_TRUE(engine().db()->petitions_open().empty());
}

// A path the sandbox refused that is a link since the petition showed it, to a place the human never
// saw, holds the approval: the command waits for the human again, naming the change.
TEST_F(RefusedApprovalTest, ARefusedPathThatLeadsElsewhereSinceItWasAskedHoldsTheApproval) {
  const fs::path data = outside / "data.txt";
  const Petition p = refused_reading(data);
  fs::remove(data);
  fs::create_symlink(human() / "Documents" / "plan.txt", data);

  const std::string told = answer(p, "approve");
  const std::string change = data.native() + " is now a link to ~/Documents/plan.txt";
  EXPECT_NE(told.find(change + " since it was asked"), std::string::npos) << told;
  EXPECT_EQ(engine().term_lines().back().note, "asks the human again: " + change);
  const std::vector<Petition> open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  const Petition again = open.back();
  EXPECT_NE(again.id, p.id);
  EXPECT_EQ(again.detail["refused"], Json::array({data.native()}));
}

// A path the command names itself is no path it was refused without naming: its petition is as
// before. The path lies in /tmp, there for any account wherever the test program lies, which the
// pre-check lets a confined command name and the run's root holds a folder of its own in place of.
TEST_F(RefusedApprovalTest, APathTheCommandNamesIsNotListedAsRefused) {
  TempDir shared;
  write_file(shared.path() / "data.txt", "MACHINE-DATA\n");
  write_file(ws / "read.sh", "cat \"$1\"\n");
  tools::ShellOptions o;
  o.wait = 0ms;
  o.deadline = kPatience;
  const std::string command = "sh read.sh " + (shared.path() / "data.txt").native();
  const tools::ToolOutcome held = tools::shell(engine(), helper, command, std::nullopt, o);
  ASSERT_TRUE(held.text.starts_with("Held: petition #")) << held.text;
  const std::vector<Petition> open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  const Petition& p = open.back();
  EXPECT_EQ(p.detail["reason"], "the sandbox refused it");
  EXPECT_FALSE(p.detail.contains("refused"));
}
