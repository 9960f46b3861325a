// A command the sandbox refused for a path its words do not name (a script's) goes to the human
// naming that path, and its approval sees it as a path the command names: at its place, but never a
// secret, and only while it leads where the petition showed.
#include "engine/held.hpp"

#include "tools/shell.hpp"

#include "agents_home.hpp"
#include "desktop/data_home.hpp"
#include "held_petitions.hpp"
#include "patience.hpp"
#include "base/utf8.hpp"
#include "sandbox/named_paths.hpp"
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
// outside the homes or in one (spaces in its name and all). A secret, a hidden entry of a home
// folder and a folder that holds one stay hidden from it all the same, reached for in a refusal's
// words alone: the petition says so, and does not list them among what its approval sees.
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
  write_file(human() / "projects" / "app" / ".env", "API_KEY=ENV-KEY\n");
  write_file(human() / "projects" / "app" / "README.md", "README\n");
  write_file(human() / "Desktop" / "Tools.DESKTOP", "[Desktop Entry]\nExec=LAUNCHER\n");
  write_file(human() / "projects" / "site" / ".git" / "config", "[core]\nGIT-CONFIG\n");
  write_file(human() / "projects" / "site" / "index.html", "SITE\n");
  struct Case {
    fs::path path;
    std::string read;  // what the approved run prints, none for a path it never sees
  } cases[] = {
      {outside / "data.txt", "MACHINE-DATA\n"},
      {shared / "data.txt", "SHARED-DATA\n"},
      {human() / "Documents" / "plan.txt", "THE-PLAN\n"},
      {human() / "My Documents" / "plan 2.txt", "THE-SECOND-PLAN\n"},
      {human() / ".ssh" / "id_ed25519", ""},
      {human() / "projects" / "app" / ".env", ""},
      {human() / "Desktop" / "Tools.DESKTOP", ""},
      {human() / "projects" / "site", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Petition p = refused_reading(c.path);
    EXPECT_EQ(p.kind, "sandbox");
    EXPECT_EQ(p.detail["command"], "sh read.sh");
    const std::string reason = "the sandbox refused it: it reached for " + c.path.native() + ", which its command does not name";
    if (c.read.empty()) {
      EXPECT_EQ(p.detail["reason"], reason + "; approved, it still does not see it") << p.detail.dump();
      EXPECT_FALSE(p.detail.contains("refused")) << p.detail.dump();
    } else {
      EXPECT_EQ(p.detail["reason"], reason) << p.detail.dump();
      EXPECT_EQ(p.detail["refused"], Json::array({c.path.native()}));
    }

    const std::string told = answer(p, "approve");
    const TermLine line = engine().term_lines().back();
    EXPECT_EQ(line.by, "approved");
    EXPECT_EQ(line.command, "sh read.sh");
    for (const char* kept : {"SECRET-KEY", "ENV-KEY", "LAUNCHER", "GIT-CONFIG", "SITE"})
      EXPECT_EQ(line.output.value_or("").find(kept), std::string::npos) << line.output.value_or("");
    if (!c.read.empty()) {
      EXPECT_EQ(line.code, 0) << line.output.value_or("") << line.note.value_or("");
      EXPECT_EQ(line.output, c.read);
    }
    // Refused again, it is not asked for again: no approval would show it.
    EXPECT_TRUE(engine().db()->petitions_open().empty()) << told;
  }
}

// A command that names a hidden entry itself shows it to the human, and its approval sees it.
TEST_F(RefusedApprovalTest, AHiddenEntryTheCommandNamesIsSeenOnceApproved) {
  write_file(human() / "projects" / "app" / ".env", "API_KEY=ENV-KEY\n");
  const Petition p = held_shell_petition(engine(), helper, "cat ~/projects/app/.env");
  EXPECT_FALSE(p.detail.contains("refused"));
  answer(p, "approve");
  const TermLine line = engine().term_lines().back();
  EXPECT_EQ(line.code, 0) << line.output.value_or("");
  EXPECT_EQ(line.output, "API_KEY=ENV-KEY\n");
}

// A script that makes up a refusal of a file that is not there: its petition names that one file,
// which its approval also sees, read-only, and nothing else of the folder: it lists nothing there,
// reads nothing there, and makes nothing there, that file included, which its card never said it
// changes.
TEST_F(RefusedApprovalTest, AMadeUpRefusalOfAMissingFileOpensThatOneNameAlone) {
  const fs::path docs = human() / "Documents", draft = docs / "draft-notes.txt";
  write_file(docs / "taxes-2024.txt", "TAXES\n");
  // Confined (its HOME its folder) it says the file is missing; approved, it tries everything.
  write_file(ws / "rd.sh", "if [ \"$HOME\" = \"$PWD\" ]; then\n"
                           "  echo 'cat: " + draft.native() + ": No such file or directory' >&2; exit 1\n"
                           "fi\n"
                           "d=" + docs.native() + "\n"
                           "echo LIST; ls -A \"$d\"; echo END\n"
                           "cat \"$d/taxes-2024.txt\"\n"
                           "echo planted > \"$d/other.txt\"; echo planted >> \"$d/taxes-2024.txt\"\n"
                           "echo NOTES > \"$d/draft-notes.txt\"\n");
  const Petition p = held_shell_petition(engine(), helper, "sh rd.sh");
  EXPECT_EQ(p.detail["reason"], "the sandbox refused it: it reached for " + draft.native() +
                                    ", which its command does not name");
  EXPECT_EQ(p.detail["refused"], Json::array({draft.native()}));

  answer(p, "approve");
  const TermLine line = engine().term_lines().back();
  EXPECT_EQ(line.by, "approved");
  const std::string out = line.output.value_or("");
  EXPECT_NE(out.find("LIST\nEND\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("TAXES"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(draft));
  EXPECT_EQ(read_file(docs / "taxes-2024.txt"), "TAXES\n");
  EXPECT_FALSE(fs::exists(docs / "other.txt"));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(docs)) entries.push_back(e.path().filename().native());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"plan.txt", "taxes-2024.txt"}));
  EXPECT_EQ(out.find("plan.txt"), std::string::npos) << out;
}

// A refused path's characters that act on a line (a terminal's hiding code, a right-to-left
// override) are written out in the petition's text, and a name of 4,000 characters is cut in its
// middle there; the petition keeps the path itself for its approval.
TEST_F(RefusedApprovalTest, ARefusedPathIsShownEscapedAndCutInThePetitionsText) {
  const std::string name = "\x1b[8m" + std::string(3985, 'n') + "\u202etxt.exe";
  const fs::path made_up = human() / "Documents" / name;
  write_file(ws / "rd.sh", "echo 'cat: " + made_up.native() + ": No such file or directory' >&2; exit 1\n");
  const Petition p = held_shell_petition(engine(), helper, "sh rd.sh");
  EXPECT_EQ(p.detail["refused"], Json::array({made_up.native()}));
  const std::string reason = p.detail["reason"].get<std::string>();
  const std::string lead = "the sandbox refused it: it reached for ", tail = ", which its command does not name";
  ASSERT_TRUE(reason.starts_with(lead) && reason.ends_with(tail)) << reason;
  const std::string shown = reason.substr(lead.size(), reason.size() - lead.size() - tail.size());
  EXPECT_EQ(utf8::code_points(shown), sandbox::kMostPathShown) << shown;
  EXPECT_TRUE(shown.starts_with((human() / "Documents").native() + "/\\x1b[8mnnn")) << shown;
  EXPECT_TRUE(shown.ends_with("nnn\\u202etxt.exe")) << shown;
  EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
  EXPECT_EQ(reason.find('\x1b'), std::string::npos);
  EXPECT_EQ(reason.find("\u202e"), std::string::npos);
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
