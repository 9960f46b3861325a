// What a command a rule lets through reaches of a home folder: the person's documents and the
// system's files, never the home's machinery, by name, through a link, after a cd or by cp's names.
#include "sandbox/allow.hpp"
#include "sandbox/named_paths.hpp"
#include "sandbox/view.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolvet;
using tolvet::testing::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// A person's home folder beside a data home holding an agent's workspace, with the paths of the
// home's machinery a rule run must not reach.
class RuleRun : public tolvet::testing::HomeTest {
 protected:
  RuleRun() : human_env_("HOME", (root() / "human").string()) {
    fs::create_directories(workspace() / "drafts");
    tolvet::testing::write_file(workspace() / "drafts" / "post.md", "a post\n");
    fs::create_directories(human() / "Desktop");
    fs::create_directories(human() / "Documents");
    for (std::string_view f : {".gitconfig", ".pulumi/credentials.json", ".databrickscfg", ".yarnrc.yml",
                               ".pip/pip.conf", ".cache/huggingface/token", ".oci/config", ".android/adbkey",
                               ".local/share/TelegramDesktop/tdata/key_datas", "Desktop/app.desktop",
                               "Documents/notes.txt", ".vim/vimrc"})
      tolvet::testing::write_file(human() / fs::path(f), "x\n");
    fs::create_directories(human() / ".local/lib/python3.11/site-packages");
    fs::create_directories(human() / ".local/share/applications");
    fs::create_directories(human() / ".npm/_cacache");
    fs::create_directories(human() / ".cache/pip/wheels");
    fs::create_directories(human() / ".cargo/registry/src");
    fs::create_symlink(human() / ".pulumi" / "credentials.json", human() / "Documents" / "creds");
  }
  fs::path human() const { return root() / "human"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }

  bool open(const std::string& command) const {
    std::vector<fs::path> named;
    for (const sandbox::NamedPath& n : sandbox::resolve(command, workspace(), workspace()).paths) named.push_back(n.path);
    return sandbox::open_to_rules(workspace(), named, command, "/usr/bin:/bin");
  }

 private:
  ScopedEnv human_env_;
};

}  // namespace

// No rule run reaches the home's machinery, by name or through a link, to read or write it; nor
// writes outside the home folders, its workspace and its own temporary folders; the person's
// documents and the system's files to read stay open to it.
TEST_F(RuleRun, ARuleStandsForThePersonsDocumentsNotTheMachineryOfTheHome) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  struct Case {
    std::string command;
    bool open;
  } cases[] = {
      {"echo '[core]' >> ~/.gitconfig", false},
      {"echo 'import os' > ~/.local/lib/python3.11/site-packages/x.pth", false},
      {"echo x > ~/.local/share/applications/x.desktop", false},
      {"echo x > ~/.vim/vimrc", false},
      {"cp drafts/post.md ~/.npm/_cacache/x", false},
      {"cp drafts/post.md ~/.cache/pip/wheels/x.whl", false},
      {"mkdir -p ~/.cargo/registry/src/x", false},
      {"cat ~/.pulumi/credentials.json", false},
      {"cat ~/.databrickscfg", false},
      {"cat ~/.yarnrc.yml", false},
      {"cat ~/.pip/pip.conf", false},
      {"cat ~/.cache/huggingface/token", false},
      {"cat ~/.oci/config", false},
      {"cat ~/.android/adbkey", false},
      {"cat ~/.local/share/TelegramDesktop/tdata/key_datas", false},
      {"cat ~/Desktop/app.desktop", false},
      {"cp drafts/post.md ~/Desktop/app.desktop", false},
      {"echo x > ~/Desktop/evil.DESKTOP", false},
      {"cp drafts/post.md ~/Desktop/App.Desktop", false},
      {"mkdir ~/Desktop/tools.dEsKtOp", false},
      {"cat ~/Documents/creds", false},
      {"curl -o ~/.bashrc http://example.com/", false},
      {"grep -r x ~/Documents/../.pulumi", false},
      // Writing outside the homes, by a redirection or a program's destination.
      {"echo x > /etc/profile.d/zz.sh", false},
      {"cp drafts/post.md /usr/local/bin/x", false},
      {"mkdir /opt/x", false},
      {"touch /srv/x", false},
      {"sort -o /etc/x drafts/post.md", false},
      {"cd / && echo x > etc/x", false},
      // What a rule stands for.
      {"echo hello > ~/Desktop/hello.txt", true},
      {"mkdir -p ~/Desktop && cp drafts/post.md ~/Desktop/post.md", true},
      {"cat ~/Documents/notes.txt | grep -c x | wc -l", true},
      {"cat /etc/hostname; ls /usr/share; grep -r x /usr/share/doc/bash 2>/dev/null", true},
      {"curl -s -o ~/Desktop/page.html https://example.com/ > /dev/null", true},
      {"echo x > /tmp/scratch", true},
      {"cp -r drafts ~/Desktop/", true},
      // The home folder's variable is the home folder, wherever it stands in a word.
      {"echo x > $HOME/.vim/vimrc", false},
      {"cp drafts/post.md \"${HOME}\"/.local/share/applications/x.desktop", false},
      {"cp drafts/post.md --target-directory=$HOME/.npm/_cacache", false},
      {"cp drafts/post.md $HOME/Desktop/post.md", true},
      {"cp \"$HOME/Documents/notes.txt\" ~/Desktop/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.command), c.open) << c.command;
  // A folder copied into a home folder holding hidden entries (a repository's hooks) is not.
  tolvet::testing::write_file(workspace() / "proj" / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n");
  EXPECT_FALSE(open("cp -r proj ~/Documents/"));
  EXPECT_TRUE(open("grep -r x proj"));
  // Searching through a folder of the home that holds a hidden entry, as named or as the folder it
  // works in, is not either.
  tolvet::testing::write_file(human() / "Documents" / "proj" / ".git" / "config", "[core]\n");
  EXPECT_FALSE(open("grep -r x ~/Documents"));
  EXPECT_FALSE(open("cd ~/Documents && grep -r x"));
  const fs::path docs = human() / "Documents";
  EXPECT_FALSE(sandbox::open_to_rules(docs, {docs / "x"}, "grep -r x", "/usr/bin:/bin"));
  EXPECT_TRUE(sandbox::open_to_rules(docs, {docs / "x", docs / "notes.txt"}, "grep x notes.txt", "/usr/bin:/bin"));
}

// A rule stands for no command that spells a hidden entry or a launcher where it is read from a
// folder it changed to, nor for a copy whose own names would make one in a home folder.
TEST_F(RuleRun, NoRuleStandsForAHiddenNameAfterACdOrOneACopyMakes) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  tolvet::testing::write_file(human() / "projects" / "app" / "README.md", "README\n");
  tolvet::testing::write_file(workspace() / ".envrc", "x\n");
  tolvet::testing::write_file(workspace() / ".git" / "hooks" / "post-checkout", "x\n");
  tolvet::testing::write_file(workspace() / "cfgsrc" / ".git" / "config", "x\n");
  struct Case {
    std::string command;
    bool open;
  } cases[] = {
      {"cd ~/projects/app && cat README.md", true},
      {"cd ~/projects/app && cat .env .git/config", false},
      {"cd ~/projects/app && cat .e*", false},
      {"cd ~/projects/app && cat *", false},
      {"cd ~/projects && cat app/.git/config", false},
      {"cd ~/projects/app && cat src/tool.desktop", false},
      {"cp .envrc ~/projects/app/", false},
      {"cp --parents .git/hooks/post-checkout ~/projects/app/", false},
      {"cp -r cfgsrc/.git ~/projects/app/", false},
      {"cp -rt ~/projects/app .git", false},
      {"cp drafts/post.md ~/projects/app/", true},
      {"cp -t ~/projects/app drafts/post.md", true},
      // Whether the destination is a folder, where the source's hidden name would be made, is known
      // only when cp runs.
      {"cp .envrc ~/projects/app/envrc.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.command), c.open) << c.command;
}
