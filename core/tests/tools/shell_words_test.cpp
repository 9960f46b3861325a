// What the shell tool makes of a command's words, end to end: which words run a program, what
// "$HOME" names, and what a standing rule takes of the words before and around its programs.
#include "shell_fixture.hpp"

#include "sandbox/allow.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::shell_testing;
namespace fs = std::filesystem;

// A word that only names a program of the network runs in the sandbox: nothing is asked.
TEST_F(ShellTest, NamingANetworkProgramAsksNothing) {
  auto out = run("which python3 pip git cc; type curl >/dev/null 2>&1; echo asked-nothing");
  EXPECT_TRUE(out.text.ends_with("asked-nothing")) << out.text;
  EXPECT_EQ(last_line().by, "agent");
  EXPECT_TRUE(petitions().empty());
}

// "$HOME" is read as "~": a path it starts is the person's home folder's, shown as "~/..." and judged
// as that path by a rule; one that only mentions it runs in the sandbox, where it holds the folder the
// command runs in.
TEST_F(ShellTest, TheHomeFolderVariableIsReadAsTheTilde) {
  const fs::path ws = engine_->workspace(agent_);
  auto said = run("echo HOMEIS=$HOME");
  EXPECT_EQ(said, (tools::ToolOutcome{"exit 0\nHOMEIS=" + fs::canonical(ws).native(), std::nullopt, false}));
  EXPECT_EQ(last_line().by, "agent");
  EXPECT_TRUE(petitions().empty());

  auto held = run("cp \"$HOME/x\" drafts/");
  EXPECT_TRUE(held.text.starts_with("Held: ")) << held.text;
  ASSERT_EQ(petitions().size(), 1u);
  EXPECT_EQ(petitions().back().detail["reason"], "touches ~/x, outside its workspace");
  EXPECT_FALSE(petitions().back().detail.contains("approvable")) << petitions().back().detail.dump();

  Json rule = {{"kind", "programs"}, {"value", {"mkdir", "cp"}}, {"label", "Always allow mkdir, cp"}};
  EXPECT_EQ(allow::add_suggested(*engine_, project(), rule), 2u);
  write_file(ws / "drafts" / "post.md", "DRAFT");
  auto copied = run("mkdir -p $HOME/Desktop && cp drafts/post.md ${HOME}/Desktop/p.md");
  EXPECT_EQ(copied, (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_EQ(read_file(fake_home_.path / "Desktop" / "p.md"), "DRAFT");
  auto hidden = run("cp drafts/post.md \"$HOME\"/.vimrc");
  EXPECT_TRUE(hidden.text.starts_with("Held: ")) << hidden.text;
  EXPECT_EQ(petitions().back().detail["reason"], "touches ~/.vimrc, outside its workspace");
  EXPECT_FALSE(fs::exists(fake_home_.path / ".vimrc"));
}

// What a rule's program would take from the agent runs nothing under the rule: a language value
// naming a catalog of the workspace's, tail's obsolete following, a launcher in any case, a mask
// leaving others' write bits open. Each goes to the human.
TEST_F(ShellTest, ARuleRunsNothingItsProgramWouldTakeFromTheAgent) {
  Json rule = {{"kind", "programs"}, {"value", {"ls", "tail", "echo", "umask", "touch"}}, {"label", "Always allow"}};
  EXPECT_EQ(allow::add_suggested(*engine_, project(), rule), 5u);
  const fs::path ws = engine_->workspace(agent_);
  fs::create_directories(fake_home_.path / "Desktop");
  write_file(fake_home_.path / "Desktop" / "notes.txt", "NOTES\n");
  struct Case {
    std::string command;
    fs::path not_made;  // what the command would have made, had it run
  } cases[] = {
      {"LC_ALL=C.UTF-8 LANGUAGE=../../" + ws.filename().native() + "/m1 ls ~/Desktop/nothing", {}},
      {"LANGUAGE=" + ws.native() + "/m1 ls ~/Desktop/nothing", {}},
      {"TZ=" + (ws / "zone").native() + " ls ~/Desktop/notes.txt", {}},
      {"tail +1f ~/Desktop/notes.txt", {}},
      {"tail -cf ~/Desktop/notes.txt", {}},
      {"echo x > ~/Desktop/evil.DESKTOP", fake_home_.path / "Desktop" / "evil.DESKTOP"},
      {"umask 000; touch ~/Desktop/open.txt", fake_home_.path / "Desktop" / "open.txt"},
  };
  std::size_t asked = 0;
  for (const Case& c : cases) {
    auto out = run(c.command);
    EXPECT_TRUE(out.text.starts_with("Held: ")) << c.command << "\n" << out.text;
    EXPECT_EQ(petitions().size(), ++asked) << c.command;
    if (!c.not_made.empty()) {
      EXPECT_FALSE(fs::exists(c.not_made)) << c.command;
    }
  }
  // The plain forms run under the rule.
  auto plain = run("LC_ALL=C.UTF-8 LANGUAGE=de_DE:en TZ=Europe/Berlin ls ~/Desktop && tail -n 1 ~/Desktop/notes.txt");
  EXPECT_EQ(plain, (tools::ToolOutcome{"exit 0\nnotes.txt\nNOTES", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");
  auto tight = run("umask 077; touch ~/Desktop/closed.txt");
  EXPECT_EQ(tight, (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_EQ(fs::status(fake_home_.path / "Desktop" / "closed.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(petitions().size(), asked);
}
