// What a confined run tells of a path its words say is missing: one the sandbox kept out of its view
// is told as the sandbox's refusal (and kept in the output, for the petition that follows), one under
// the HOME the sandbox gives it that a home folder's path was meant as is told where that lies.
#include "sandbox/precheck.hpp"
#include "sandbox/run.hpp"

#include "desktop/data_home.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace tolvet;
using namespace tolvet::testing;

namespace fs = std::filesystem;

namespace {

// A person's home folder with a file in it and a secret, and a data home (outside it, as
// `TOLVET_HOME` puts it) holding an agent's workspace.
class UnseenTest : public HomeTest {
 protected:
  UnseenTest() : human_env_("HOME", (root() / "human").string()) {
    write_file(human() / ".ssh" / "id_ed25519", "SECRET-KEY");
    write_file(human() / "Documents" / "plan.txt", "the plan\n");
    fs::create_directories(workspace() / ".tmp");
  }
  fs::path human() const { return root() / "human"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }

 private:
  ScopedEnv human_env_;
};

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

const std::string kToldLine = " lies outside what the sandbox shows this command\n";

}  // namespace

// A path the machine has but the run's root does not show fails as missing in the command's own
// words; the run says that the sandbox kept it out, so that it goes to the human as a refusal. A path
// missing on the machine too gets no such line.
TEST_F(UnseenTest, APathTheSandboxDoesNotShowIsToldAsRefused) {
  static std::mt19937_64 rng{std::random_device{}()};
  // Beside the test program: outside the homes and the system's trees, there for any account; where
  // the program lies in a home folder (a build in the account's own), /var/tmp, which the run's
  // root holds a folder of its own in place of.
  const std::vector<fs::path> homes = platform::home_folders();
  const bool in_a_home = std::any_of(homes.begin(), homes.end(), [](const fs::path& h) {
    std::error_code ec;
    const fs::path at = fs::canonical(h, ec);
    return !ec && sandbox::within(fs::canonical(fs::current_path()), at);
  });
  const fs::path outside = (in_a_home ? fs::path("/var/tmp") : fs::current_path()) /
                           ("outside-" + std::to_string(rng() % 1000000000));
  fs::create_directories(outside);
  write_file(outside / "data.txt", "MACHINE-DATA\n");
  // The machine's shared memory folder, which the run's root holds one of its own in place of.
  const fs::path shared = fs::path("/dev/shm") / ("outside-" + std::to_string(rng() % 1000000000));
  const bool has_shared = fs::is_directory("/dev/shm");
  if (has_shared) write_file(shared / "data.txt", "MACHINE-DATA\n");
  const std::string& line = kToldLine;
  struct Case {
    std::string command;
    std::string said;  // the path the added line names, or none
  } cases[] = {
      {"cat " + quoted(outside / "data.txt"), (outside / "data.txt").native()},
      {"echo x > " + quoted(outside / "new" / "made.txt"), (outside / "new" / "made.txt").native()},
      {"ls " + quoted(outside), outside.native()},
      {"cat " + quoted(shared / "data.txt"), has_shared ? (shared / "data.txt").native() : ""},
      {"cat /usr/share/tolvet-nowhere/x", ""},
      {"cat " + quoted(workspace() / "missing.txt"), ""},
  };
  for (const Case& c : cases) {
    const sandbox::Output out = sandbox::run("seatbelt", c.command, workspace(), false, false);
    EXPECT_NE(out.code, 0) << c.command;
    EXPECT_EQ(out.stdout_text.find("MACHINE-DATA"), std::string::npos) << c.command;
    EXPECT_EQ(out.stderr_text.ends_with(c.said + line), !c.said.empty()) << c.command << "\n" << out.stderr_text;
    EXPECT_EQ(sandbox::looks_blocked(out), !c.said.empty()) << c.command << "\n" << out.stderr_text;
    EXPECT_EQ(out.unseen, c.said.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{c.said}) << c.command;
  }
  fs::remove_all(outside);
  std::error_code ec;
  fs::remove_all(shared, ec);
}

// A path in a home folder, which a confined run never sees, is told as the sandbox's refusal in
// the same words whether the machine has it or not, a hidden entry or not: the line says nothing of
// what the home folder holds.
TEST_F(UnseenTest, APathInAHomeFolderIsToldAsRefusedWhetherItIsThereOrNot) {
  const fs::path paths[] = {human() / "Documents" / "plan.txt", human() / "Documents" / "gone.txt",
                            human() / "Nowhere" / "gone.txt", human() / ".ssh" / "id_ed25519",
                            human() / ".ssh" / "gone", human() / ".nowhere" / "gone",
                            human() / "My Documents" / "plan 2.txt"};
  // As the shell's tools say it, as the shell's `cd` does, and as scripts' errors do (in lower case
  // too, as node's).
  const auto listing = [](const fs::path& p) { return "ls " + quoted(p); };
  const auto moving = [](const fs::path& p) { return "cd " + quoted(p); };
  const auto opening = [](const fs::path& p) { return "/usr/bin/python3 -c \"open(" + quoted(p) + ")\""; };
  const auto reading = [](const fs::path& p) {
    return "/usr/bin/node -e \"require('fs').readFileSync(" + quoted(p) + ")\"";
  };
  for (const char* mode : {"seatbelt", "restricted"}) {
    for (const fs::path& p : paths) {
      for (const auto& command : {listing(p), moving(p), opening(p), reading(p)}) {
        if (command.starts_with("/usr/bin/python3") && !fs::exists("/usr/bin/python3")) continue;
        if (command.starts_with("/usr/bin/node") && !fs::exists("/usr/bin/node")) continue;
        const sandbox::Output out = sandbox::run(mode, command, workspace(), false, false);
        EXPECT_NE(out.code, 0) << mode << " " << command;
        EXPECT_TRUE(out.stderr_text.ends_with(p.native() + kToldLine)) << mode << " " << command << "\n" << out.stderr_text;
        EXPECT_EQ(out.unseen, std::vector<fs::path>{p}) << mode << " " << command;
        EXPECT_TRUE(sandbox::looks_blocked(out)) << mode << " " << command;
      }
    }
  }
}

// A refused path is told, and makes the run the sandbox's refusal, when the command still ends well:
// a pipeline's last program or an `||` hides the failure of the one that reached for it from the
// exit status. A missing path that the sandbox did not keep out changes nothing of such a run.
TEST_F(UnseenTest, ARefusedPathIsToldWhenTheCommandStillEndsWell) {
  const fs::path plan = human() / "Documents" / "plan.txt";
  struct Case {
    std::string command;
    std::string said;  // the path the added line names, or none
  } cases[] = {
      {"cat " + quoted(plan) + " | head -n 2", plan.native()},
      {"cat " + quoted(plan) + " || true", plan.native()},
      {"ls " + quoted(human() / "Nowhere") + "; echo done", (human() / "Nowhere").native()},
      {"cat " + quoted(workspace() / "missing.txt") + " || true", ""},
  };
  for (const char* mode : {"seatbelt", "restricted"}) {
    for (const Case& c : cases) {
      const sandbox::Output out = sandbox::run(mode, c.command, workspace(), false, false);
      EXPECT_EQ(out.code, 0) << mode << " " << c.command << "\n" << out.stderr_text;
      EXPECT_EQ(out.stdout_text.find("the plan"), std::string::npos) << mode << " " << c.command;
      EXPECT_EQ(out.stderr_text.ends_with(c.said + kToldLine), !c.said.empty())
          << mode << " " << c.command << "\n" << out.stderr_text;
      EXPECT_EQ(out.unseen, c.said.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{c.said})
          << mode << " " << c.command;
      EXPECT_EQ(sandbox::looks_blocked(out), !c.said.empty()) << mode << " " << c.command;
    }
  }
}

// A path a confined command reached through `~`, which the sandbox makes its own folder, is told
// as the home folder's path it may have meant, when the first part of it under its folder is
// missing there too; a path missing deeper in what its folder holds is the command's own mistake.
// Neither is a refusal.
TEST_F(UnseenTest, APathUnderTheRunsOwnHomeIsToldWhereTheHomeFoldersLies) {
  fs::create_directories(workspace() / "drafts");
  struct Case {
    std::string command;
    std::string line;  // the line added, or none
  } cases[] = {
      {"cat ~/Documents/plan.txt",
       "HOME is " + workspace().native() + " in the sandbox, not the home folder: the home folder's "
       "~/Documents/plan.txt is " + (human() / "Documents" / "plan.txt").native() +
       ", which a command reaches only by naming it, once the human approves\n"},
      {"cat ~/.ssh/gone",
       "HOME is " + workspace().native() + " in the sandbox, not the home folder: the home folder's ~/.ssh/gone is " +
       (human() / ".ssh" / "gone").native() + ", which a command reaches only by naming it, once the human approves\n"},
      {"/usr/bin/python3 -c \"import os; open(os.path.expanduser('~/Documents/notes.txt'))\"",
       "HOME is " + workspace().native() + " in the sandbox, not the home folder: the home folder's "
       "~/Documents/notes.txt is " + (human() / "Documents" / "notes.txt").native() +
       ", which a command reaches only by naming it, once the human approves\n"},
      {"cat ~/drafts/gone.md", ""},
      {"cat drafts/gone.md", ""},
  };
  for (const char* mode : {"seatbelt", "restricted"}) {
    for (const Case& c : cases) {
      if (c.command.starts_with("/usr/bin/python3") && !fs::exists("/usr/bin/python3")) continue;
      const sandbox::Output out = sandbox::run(mode, c.command, workspace(), false, false);
      EXPECT_NE(out.code, 0) << mode << " " << c.command;
      const std::string said = "No such file or directory";
      if (c.line.empty())
        EXPECT_TRUE(out.stderr_text.ends_with(said + "\n")) << mode << " " << c.command << "\n" << out.stderr_text;
      else
        EXPECT_TRUE(out.stderr_text.ends_with(c.line) && out.stderr_text.find(said) != std::string::npos)
            << mode << " " << c.command << "\n" << out.stderr_text;
      EXPECT_TRUE(out.unseen.empty()) << mode << " " << c.command;
      EXPECT_FALSE(sandbox::looks_blocked(out)) << mode << " " << c.command;
    }
  }
}
