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

// A word that gives a name a path from the root or the home folder (`make install PREFIX=~/apps`)
// is that path: in a folder the person allowed, the card names it as the path it is, not as an
// entry of the folder, and the approval is given it, so an install there lands in it.
TEST_F(ShellTest, AWordGivingANameAPathIsThatPathOnTheCardAndInTheApproval) {
  if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  const fs::path proj = fake_home_.path / "cproj";
  write_file(proj / "install.sh",
             "#!/bin/sh\nd=\"${1#*=}\"\ncase \"$d\" in \"~\"/*) d=\"$HOME/${d#\"~/\"}\";; esac\n"
             "mkdir -p \"$d/bin\" && echo built > \"$d/bin/tool\"\n");
  fs::permissions(proj / "install.sh", fs::perms::owner_all);
  ASSERT_EQ(allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", proj.native()}}), 1u);
  const fs::path apps = fake_home_.path / "apps";
  const fs::path local = fake_home_.path / ".local";
  fs::create_directories(apps);
  fs::create_directories(local);
  struct Case {
    std::string word;
    std::string named;  // as the card says it
    fs::path installed;  // what the approval makes, or empty where it is not approved here
  } cases[] = {
      {"PREFIX=" + apps.native(), apps.native(), apps / "bin" / "tool"},
      {"PREFIX=~/apps", "~/apps", apps / "bin" / "tool"},
      {"DESTDIR=" + local.native(), local.native(), {}},
      {"PREFIX=~/.local", "~/.local", {}},
  };
  // The cards of commands, not the notes of the agent's turns that their answers start.
  const auto cards = [&] {
    std::vector<Petition> out = petitions();
    std::erase_if(out, [](const Petition& p) { return p.kind != "sandbox"; });
    return out;
  };
  for (const Case& c : cases) {
    fs::remove_all(apps / "bin");
    auto out = run("./install.sh " + c.word, "~/cproj");
    ASSERT_TRUE(out.text.starts_with("Held: ")) << c.word << "\n" << out.text;
    ASSERT_EQ(cards().size(), 1u) << c.word;
    EXPECT_EQ(cards().back().detail["reason"], "touches " + c.named + ", outside its workspace") << c.word;
    if (c.installed.empty()) {
      engine_->answer(cards().back().id, "deny", "");
      continue;
    }
    EXPECT_FALSE(fs::exists(c.installed)) << c.word;
    engine_->answer(cards().back().id, "approve", "");
    EXPECT_TRUE(cards().empty()) << c.word;
    EXPECT_EQ(last_line().code, 0) << c.word << "\n" << last_line().output.value_or("") << last_line().note.value_or("");
    EXPECT_EQ(read_file(c.installed), "built\n") << c.word;
  }
  EXPECT_FALSE(fs::exists(proj / "PREFIX="));
}
