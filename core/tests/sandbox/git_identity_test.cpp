// A run's commits carry the person's name and address from their global git configuration, which
// the run itself never sees; nothing else of that configuration reaches it.
#include "sandbox/git_identity.hpp"
#include "sandbox/run.hpp"

#include "base/clock.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::string_literals;

namespace fs = std::filesystem;

namespace {

// A person's home folder of the test's own, and a data home (outside it) holding an agent's workspace.
class GitIdentityTest : public HomeTest {
 protected:
  GitIdentityTest() : human_env_("HOME", (root() / "human").string()) {
    fs::create_directories(human());
    fs::create_directories(workspace() / ".tmp");
  }
  fs::path human() const { return root() / "human"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }

 private:
  ScopedEnv human_env_;
  ScopedEnv no_xdg_{"XDG_CONFIG_HOME", std::nullopt};
};

// The three ways a command runs: confined in each mode, and approved.
struct RunKind {
  const char* what;
  const char* mode;
  bool unconfined;
};
constexpr RunKind kRunKinds[] = {
    {"confined", "seatbelt", false}, {"confined with the view", "restricted", false}, {"approved", "seatbelt", true}};

sandbox::Output run(const RunKind& k, const std::string& command, const fs::path& folder) {
  sandbox::RunOptions o;
  o.approved = k.unconfined;
  return sandbox::run(k.mode, command, folder, false, k.unconfined, o);
}

}  // namespace

// A commit in the workspace is the person's, the address coming through an include of their
// configuration, however the run is made; a name and address the agent gives the repository do not
// take it over.
TEST_F(GitIdentityTest, ACommitInTheWorkspaceCarriesThePersonsNameAndAddress) {
  write_file(human() / ".gitconfig", "[user]\n\tname = Ada Lovelace\n[include]\n\tpath = identity.inc\n"
                                     "[alias]\n\tci = commit\n");
  write_file(human() / "identity.inc", "[user]\n\temail = ada@example.org\n");
  const std::string shown = "git log -1 --format='%an <%ae> / %cn <%ce>'";
  const std::string want = "Ada Lovelace <ada@example.org> / Ada Lovelace <ada@example.org>\n";
  for (const RunKind& k : kRunKinds) {
    const fs::path repo = workspace() / (std::string("repo-") + k.mode + (k.unconfined ? "-approved" : ""));
    fs::create_directories(repo);
    for (const std::string& setup : {std::string(), std::string("git config user.name Agent && git config user.email agent@x && ")}) {
      const std::string command =
          "git init -q && " + setup + "git commit -q --allow-empty -m x && " + shown;
      const sandbox::Output out = run(k, command, repo);
      EXPECT_EQ(out.code, 0) << k.what << " " << command << "\n" << out.stderr_text;
      EXPECT_EQ(out.stdout_text, want) << k.what << " " << command << "\n" << out.stderr_text;
    }
    // Nothing else of the configuration is there: not its alias.
    EXPECT_NE(run(k, "git ci -q --allow-empty -m y", repo).code, 0) << k.what;
  }
}

// The run is given only what the configuration holds, and only plain values.
TEST_F(GitIdentityTest, TheRunIsGivenOnlyPlainValuesThePersonSet) {
  struct Case {
    const char* what;
    std::optional<std::string> config;  // the person's ~/.gitconfig, if any
    std::string env;                    // the run's GIT_ variables, sorted
  } cases[] = {
      {"no configuration", std::nullopt, ""},
      {"no identity in it", "[core]\n\teditor = vi\n", ""},
      {"a name alone", "[user]\n\tname = Ada\n", "GIT_AUTHOR_NAME=Ada\nGIT_COMMITTER_NAME=Ada\n"},
      {"a name with a tab in it and an address", "[user]\n\tname = \"Ada\\tL\"\n\temail = ada@example.org\n",
       "GIT_AUTHOR_EMAIL=ada@example.org\nGIT_COMMITTER_EMAIL=ada@example.org\n"},
      {"the last of two values", "[user]\n\temail = old@example.org\n[user]\n\temail = new@example.org\n",
       "GIT_AUTHOR_EMAIL=new@example.org\nGIT_COMMITTER_EMAIL=new@example.org\n"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(human() / ".gitconfig", ec);
    if (c.config) write_file(human() / ".gitconfig", *c.config);
    for (const RunKind& k : kRunKinds) {
      const sandbox::Output out = run(k, "env | grep '^GIT_' | sort", workspace());
      EXPECT_EQ(out.stdout_text, c.env) << c.what << ", " << k.what;
    }
  }
}

TEST(GitIdentityListing, TakesTheLastPlainValueOfEachKey) {
  using sandbox::GitIdentity;
  const std::string long_name(257, 'a');
  struct Case {
    const char* what;
    std::string listing;
    GitIdentity want;
  } cases[] = {
      {"both", "user.name\nAda Lovelace\0user.email\nada@example.org\0"s,
       {"Ada Lovelace", "ada@example.org"}},
      {"a name beyond ASCII", "user.name\nZo\u00eb \u00c5ngstr\u00f6m\0"s, {"Zo\u00eb \u00c5ngstr\u00f6m", std::nullopt}},
      {"the last of each", "user.name\nOld\0user.name\nNew\0"s, {"New", std::nullopt}},
      {"a newline in a value", "user.name\nAda\nL\0user.email\na@b\0"s, {std::nullopt, "a@b"}},
      {"a control character", "user.email\na\x7f@b\0"s, {}},
      {"a last value that is not plain hides the one before",
       "user.name\nAda\0user.name\nA\x01\0"s, {}},
      {"an empty value", "user.name\n\0"s, {}},
      {"a key without a value", "user.name\0"s, {}},
      {"other keys", "user.signingkey\nABC\0"s, {}},
      {"at the bound", "user.name\n" + std::string(256, 'a'), {std::string(256, 'a'), std::nullopt}},
      {"past it", "user.name\n" + long_name, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sandbox::read_git_identity(c.listing), c.want) << c.what;
}

namespace {

// A git on the search path that notes each time it is started, then runs the real one.
class CountedGitTest : public GitIdentityTest {
 protected:
  CountedGitTest() {
    write_file(bin() / "git", "#!/bin/sh\necho started >> '" + (root() / "git-started").native() + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin() / "git", fs::perms::owner_all);
  }
  fs::path bin() const { return root() / "bin"; }
  // The times git was started.
  std::size_t started() const {
    const std::string log = read_file(root() / "git-started");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // The identity a confined run's commits get.
  std::string commits_as() {
    const sandbox::Output out =
        sandbox::run("seatbelt", "echo \"$GIT_AUTHOR_NAME <$GIT_AUTHOR_EMAIL>\"", workspace(), false, false);
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    return out.stdout_text;
  }

 private:
  ScopedEnv path_{"PATH", (root() / "bin").native() + ":/usr/bin:/bin"};
};

}  // namespace

// Runs take the identity read once; it is read again when a file it was read from changes (in place
// or by a rename, an included one too) or one git would read is made, and then only once.
TEST_F(CountedGitTest, TheIdentityIsReadOnceAndAgainOnlyWhenItsFilesChange) {
  // Files written well before the runs, as a person's configuration is.
  tolvet::clock::Override later(std::chrono::system_clock::now() + std::chrono::hours(1));
  write_file(human() / ".gitconfig", "[user]\n\tname = Ada\n[include]\n\tpath = ~/id.inc\n");
  write_file(human() / "id.inc", "[user]\n\temail = ada@example.org\n");
  EXPECT_EQ(commits_as(), "Ada <ada@example.org>\n");
  EXPECT_EQ(commits_as(), "Ada <ada@example.org>\n");
  EXPECT_EQ(started(), 1u);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string identity;
  } cases[] = {
      {"the configuration written in place, at the same size",
       [&] { std::ofstream(human() / ".gitconfig", std::ios::in | std::ios::out) << "[user]\n\tname = Bea\n"; },
       "Bea <ada@example.org>\n"},
      {"the included file saved by a rename",
       [&] {
         write_file(human() / "id.new", "[user]\n\temail = bea@example.org\n");
         fs::rename(human() / "id.new", human() / "id.inc");
       },
       "Bea <bea@example.org>\n"},
      {"the XDG configuration made", [&] { write_file(human() / ".config" / "git" / "config", "[core]\n"); },
       "Bea <bea@example.org>\n"},
      {"the configuration removed", [&] { fs::remove(human() / ".gitconfig"); }, " <>\n"},
  };
  std::size_t readings = started();
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(commits_as(), c.identity) << c.what;
    EXPECT_EQ(commits_as(), c.identity) << c.what;
    EXPECT_EQ(started(), ++readings) << c.what;
  }
}

// A file changed a moment before it was read may change again unseen within the same tick of the
// kernel's clock: it is read again at the next run, until it has settled.
TEST_F(CountedGitTest, AFileChangedJustBeforeTheReadingIsReadAgain) {
  write_file(human() / ".gitconfig", "[user]\n\tname = Ada\n");
  EXPECT_EQ(sandbox::known_git_identity(), (sandbox::GitIdentity{"Ada", std::nullopt}));
  EXPECT_EQ(sandbox::known_git_identity(), (sandbox::GitIdentity{"Ada", std::nullopt}));
  EXPECT_EQ(started(), 2u);
  tolvet::clock::Override later(std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(sandbox::known_git_identity(), (sandbox::GitIdentity{"Ada", std::nullopt}));
  EXPECT_EQ(sandbox::known_git_identity(), (sandbox::GitIdentity{"Ada", std::nullopt}));
  EXPECT_EQ(started(), 3u);
}

TEST(GitConfigOrigins, NamesEveryFileReadAndEveryFileIncluded) {
  const std::string listing =
      "file:/h/.gitconfig\0user.name\nAda\0"
      "file:/h/.gitconfig\0include.path\nsub/id.inc\0"
      "file:/h/sub/id.inc\0user.email\na@b\0"
      "file:/h/sub/id.inc\0include.path\n../more.inc\0"
      "file:/h/.gitconfig\0includeif.gitdir:/w/.path\n~/work.inc\0"
      "file:/h/.gitconfig\0include.path\n/etc/abs.inc\0"
      "command line:\0user.name\nCli\0"s;
  const sandbox::GitConfigRead read = sandbox::read_git_origins(listing, "/h");
  EXPECT_EQ(read.identity, (sandbox::GitIdentity{"Cli", "a@b"}));
  EXPECT_EQ(read.files, (std::vector<fs::path>{"/h/.gitconfig", "/h/sub/id.inc", "/h/more.inc", "/h/work.inc",
                                                "/etc/abs.inc"}));
}
