// What the card of a git command in a folder of the person's says it does to their work.

#include "sandbox/repository_card.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// Each test starts from a repository whose one commit holds README.md and notes.md, with work left
// uncommitted over it. The exact names and counts the tests expect come from what the constructor
// leaves there, so a file added to it changes them.
class RepositoryCard : public HomeTest {
 protected:
  // HOME is set in the initializer, before the body starts git through std::system, so those
  // commands look for the person's settings under the test's own root.
  RepositoryCard() : home_env_("HOME", (root() / "human").native()) {
    write_file(app() / "README.md", "README\n");
    write_file(app() / "notes.md", "notes\n");
    // EXPECT and not ASSERT: ASSERT returns from the function, which a constructor does not allow.
    // The name and email are given on the command line so that the commit needs no identity from
    // the settings.
    EXPECT_EQ(in_app("git init -q && git add README.md notes.md && git -c user.name=P -c user.email=p@x commit -qm p"),
              0);
    // The person's own uncommitted change, an untracked plain file, an untracked .env and direnv's
    // environment, and what .gitignore names.
    write_file(app() / "README.md", "README, the person's edit\n");
    // Counts as new to the repository, as .gitignore itself does, which is never added: hence the
    // 2 entries `git add -A` is said to take in. The .env and .direnv are left out of that count,
    // and build/ is ignored.
    write_file(app() / "draft.txt", "draft\n");
    write_file(app() / ".env", "API_KEY=SECRET\n");
    write_file(app() / ".direnv" / "bin" / "python", "#!/bin/sh\n");
    write_file(app() / "build" / "out.o", "o\n");
    write_file(app() / ".gitignore", "build/\n");
  }
  fs::path app() const { return root() / "human" / "projects" / "app"; }
  // Gives what std::system gives: 0 when the folder was entered and the command succeeded. The
  // path stands in single quotes, so a root with a quote in its name would break it.
  int in_app(const std::string& command) const {
    return std::system(("cd '" + app().native() + "' && " + command).c_str());
  }
  // The folder is passed in canonical form, so a caller builds the paths in `named` on
  // fs::canonical(app()) too.
  std::vector<std::string> card(const std::string& command, std::vector<fs::path> named = {}) const {
    return sandbox::repository_card(command, fs::canonical(app()), named);
  }

 private:
  ScopedEnv home_env_;
};

}  // namespace

// Near misses stand beside the real cases: `all` as a commit message is not `--all`, `stash list`
// puts nothing away, `checkout -b` overwrites nothing, and an echoed `git stash` is no git
// command.
TEST_F(RepositoryCard, SaysWhatEachGitCommandDoesToThePersonsWork) {
  const std::string adds = "`git add` puts 2 entries new to the repository in it: .gitignore and draft.txt";
  const std::string yours = "1 file holds uncommitted changes now: README.md";
  const std::string takes_in = "`git add` takes in every change to the tracked files, yours too: README.md";
  // `said` is the whole card in its order, and an empty list means that the card has nothing to
  // say. The comparison thus fails on an extra sentence as well as on a missing one.
  struct Case {
    std::string command;
    std::vector<std::string> said;
  } cases[] = {
      {"git add -A && git commit -qm tidy", {adds, takes_in}},
      {"git status && git add . && git commit -m x", {adds, takes_in}},
      {"git add -u && git commit -m x", {takes_in}},
      {"git add --update", {takes_in}},
      {"git add README.md && git commit -m x", {}},
      {"git commit -qam 'agent: small fix'", {"`git commit -a` commits every change to the tracked files, yours too: README.md"}},
      {"git commit --all -m x", {"`git commit -a` commits every change to the tracked files, yours too: README.md"}},
      {"git commit -m all", {}},
      {"git stash", {"`git stash` puts away your uncommitted changes in the folder (" + yours + ")"}},
      {"git stash push -m wip", {"`git stash` puts away your uncommitted changes in the folder (" + yours + ")"}},
      {"git stash list", {}},
      {"git checkout -b review", {}},
      {"git checkout -q -B review", {}},
      {"git checkout -- README.md", {"`git checkout` overwrites your uncommitted changes to the files it takes back (" + yours + ")"}},
      {"git restore .", {"`git restore` overwrites your uncommitted changes to the files it takes back (" + yours + ")"}},
      {"git reset --hard HEAD", {"`git reset` overwrites your uncommitted changes to the files it takes back (" + yours + ")"}},
      {"git reset HEAD~1", {"`git reset` takes your staged changes out of the index"}},
      {"git clean -fd", {"`git clean` removes your untracked files"}},
      {"git log && echo git stash", {}},
      {"make && git -C . -c core.x=y add -A", {adds, takes_in}},
  };
  for (const Case& c : cases) EXPECT_EQ(card(c.command), c.said) << c.command;
  // An entry the card names is taken in, hidden or not; what .gitignore names never is.
  EXPECT_EQ(card("git add -A", {fs::canonical(app()) / ".env"}),
            (std::vector<std::string>{"`git add` puts 3 entries new to the repository in it: .env, .gitignore and draft.txt",
                                      takes_in}));
}

// Past the few it names, the card says how many more there are; with no change of the person's it
// says so.
TEST_F(RepositoryCard, NamesTheFirstFewEntriesAndCountsTheRest) {
  // Six files more make 8 new entries with .gitignore and draft.txt. The card names the first five
  // in sorted order, file by file and not as `src/`, and counts the other 3.
  for (int i = 0; i < 6; ++i) write_file(app() / "src" / ("f" + std::to_string(i) + ".c"), "int x;\n");
  EXPECT_EQ(card("git add -A"),
            (std::vector<std::string>{"`git add` puts 8 entries new to the repository in it: .gitignore, draft.txt, "
                                      "src/f0.c, src/f1.c, src/f2.c and 3 more",
                                      "`git add` takes in every change to the tracked files, yours too: README.md"}));
  // Drops the fixture's one change to a tracked file. The untracked files stay, yet they are no
  // uncommitted change to the card: `git add -u` then says nothing, and `git stash` says that no
  // file holds one.
  ASSERT_EQ(in_app("git checkout -q -- README.md"), 0);
  EXPECT_EQ(card("git add -u"), std::vector<std::string>{});
  EXPECT_EQ(card("git stash"), std::vector<std::string>{"`git stash` puts away your uncommitted changes in the folder "
                                                        "(no file holds an uncommitted change now)"});
}

// A command given the repository's real settings names the hooks it runs with them and what they
// run: husky's script of the hook, whose program lies in node_modules, which the agent's runs write.
// A command that reads the settings as the agent's runs do names none: its hooks read no login.
TEST_F(RepositoryCard, NamesTheHooksACommandGivenTheRealSettingsRuns) {
  // Husky's layout: git would start the file in `_`, while the command itself stands in the file
  // of the same name one folder up, which is the one the card must name and quote.
  write_file(app() / ".husky" / "_" / "pre-push", "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n");
  write_file(app() / ".husky" / "_" / "pre-commit", "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n");
  // The first line is a shell comment, and the card is expected to quote the command after it.
  write_file(app() / ".husky" / "pre-push", "# checks\nnpx --no lint-staged\n");
  write_file(app() / ".husky" / "pre-commit", "npx --no lint-staged\n");
  write_file(app() / "node_modules" / ".bin" / "lint-staged", "#!/bin/sh\n");
  // Git passes over a hook that is not executable, so the files need the mode to count as hooks.
  for (const char* h : {"pre-push", "pre-commit"})
    fs::permissions(app() / ".husky" / "_" / h, fs::perms::owner_all);
  // Lies in git's default hooks folder, so it plays a part in the cases where core.hooksPath is
  // unset.
  write_file(app() / ".git" / "hooks" / "post-checkout", "#!/bin/sh\nmake hooks\n");
  fs::permissions(app() / ".git" / "hooks" / "post-checkout", fs::perms::owner_all);
  // Names pre-push alone, also for `git commit -m x && git push`, although a pre-commit hook is
  // there: the commit is not given the real settings.
  const std::string pushes =
      "it runs the repository's hooks with your real git settings, logins included: .husky/pre-push "
      "(`npx --no lint-staged`); node_modules, which the agent's runs can change, holds what they run";
  struct Case {
    std::string command;
    bool husky;  // core.hooksPath names husky's folder
    std::vector<std::string> said;
  } cases[] = {
      {"git push origin main", true, {pushes}},
      {"git commit -m x && git push", true, {pushes}},
      {"git commit -m x", true, {}},
      {"git push", false, {}},
      {"git checkout -b review", false,
       {"it runs the repository's hooks with your real git settings, logins included: .git/hooks/post-checkout "
        "(`make hooks`)"}},
  };
  for (const Case& c : cases) {
    // The setting lasts from one case to the next, so each case sets or clears it anew. `--unset`
    // fails when there is nothing to clear, as in the second of two cases without husky, and `;
    // true` keeps that from ending the test.
    ASSERT_EQ(in_app(c.husky ? "git config core.hooksPath .husky/_" : "git config --unset core.hooksPath; true"), 0);
    EXPECT_EQ(card(c.command), c.said) << c.command;
  }
}

// Judged from the command's text alone, with no repository set up. Writing to the repository is
// not what counts: `git commit` and `git stash` change it and still need no real settings, while
// `git fetch` does.
TEST(NeedsRealSettings, AreTheCommandsThatReachARemoteOrWriteTheSettings) {
  struct Case {
    const char* command;
    bool real;
  } cases[] = {
      {"git push origin main", true},   {"git pull https://example.com/x.git main", true},
      {"git fetch -q", true},           {"git -C sub clone ../x", true},
      {"git config user.name A", true}, {"git remote set-url origin x", true},
      {"git branch -u origin/main", true}, {"git checkout -b review origin/main", true},
      {"git switch -c review", true},   {"git commit -qam x", false},
      {"git stash && git stash pop", false}, {"git rebase -i HEAD~2", false},
      {"git merge side", false},        {"git checkout -- README.md", false},
      {"echo git push", false},         {"npm test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sandbox::needs_real_settings(c.command), c.real) << c.command;
}

// The subcommand's arguments decide: `git branch -vv` lists and `git branch side` creates, and so
// with `git tag` and `git tag v1`. One writing command in a chain is enough, and git is still
// found behind a variable assignment, a full path or options such as `-c`.
TEST(WritesRepository, ReadsWhichGitCommandsWrite) {
  struct Case {
    const char* command;
    bool writes;
  } cases[] = {
      {"git status --short", false},
      {"git log --oneline | head", false},
      {"git -C sub diff --stat", false},
      {"git stash list", false},
      {"git branch", false},
      {"git branch -vv", false},
      {"git tag", false},
      {"echo git commit -am x", false},
      {"ls", false},
      {"git add -A", true},
      {"cd app && git commit -qm x", true},
      {"git stash", true},
      {"git branch side", true},
      {"FOO=1 git tag v1", true},
      {"git status && git push origin main", true},
      {"/usr/bin/git -c user.name=A commit -m x", true},
      {"git fetch > /dev/null 2>&1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(sandbox::writes_repository(c.command), c.writes) << c.command;
}
