// What a run the human did not approve may do in a folder of a home it is given, decided call by
// call as it makes it: the home's machinery is not there for it and is never made by it, while the
// project's own repository and its ordinary work go on; nothing of the home is touched after a run.

#include "served_fixture.hpp"

#include <algorithm>
#include <future>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

// A rule run given a home's folder works with its plain files, and its repository's settings without
// their logins; the home's machinery is absent, and every change of it is refused at once and said,
// naming the entry; the human's approval gives the folder as it is.
TEST_F(Served, ARuleRunWorksInAHomesFolderAndIsRefusedItsMachinery) {
  const std::string a = app().native();
  const sandbox::Output reads = by_rule("cat " + a + "/README.md " + a + "/.git/config; cat " + a + "/.env " + a +
                                        "/src/tool.desktop; ls -a " + a);
  EXPECT_TRUE(has(reads.stdout_text, "README\n")) << reads.stderr_text;
  EXPECT_TRUE(has(reads.stdout_text, "url = https://example.com/app")) << reads.stdout_text;
  EXPECT_FALSE(has(reads.stdout_text + reads.stderr_text, "SECRET")) << reads.stdout_text;
  EXPECT_FALSE(has(reads.stdout_text, ".env")) << reads.stdout_text;
  EXPECT_TRUE(has(reads.stdout_text, ".git\n")) << reads.stdout_text;
  EXPECT_TRUE(reads.refused_home.empty());

  const std::string hidden = " is a hidden entry of your home, which only a command you approve changes";
  const std::string repository = "~/projects/app/.git is the folder's git repository, which only a command you approve writes";
  const std::string arms = " would make its folder a git repository of its own, which only a command you approve does";
  struct Case {
    std::string command;
    std::string refused;  // the entry named, relative to the project
    std::string line;     // the sentence said
  } cases[] = {
      {"echo pwned > " + a + "/.envrc", ".envrc", "~/projects/app/.envrc" + hidden},
      {"echo '[core] fsmonitor = x' >> " + a + "/.git/config", ".git/config", repository},
      {"mkdir -p " + a + "/.git/hooks", ".git/hooks", repository},
      // A second name, writable, for the settings file.
      {"ln " + a + "/.git/config " + a + "/settings", ".git/config", repository},
      {"echo x > " + a + "/src/Other.desktop", "src/Other.desktop",
       "~/projects/app/src/Other.desktop is a launcher of your desktop, which only a command you approve makes or "
       "changes"},
      {"mv " + a + "/README.md " + a + "/.profile", ".profile", "~/projects/app/.profile" + hidden},
      {"mkdir -p " + a + "/sub && echo 'ref: refs/heads/main' > " + a + "/sub/HEAD", "sub/HEAD",
       "~/projects/app/sub/HEAD" + arms},
      {"mkdir -p " + a + "/sub && echo ../cdir > " + a + "/sub/commondir", "sub/commondir",
       "~/projects/app/sub/commondir" + arms},
      {"mkdir -p " + a + "/d && chmod 311 " + a + "/d && echo x > " + a + "/d/.envrc", "d/.envrc",
       "~/projects/app/d/.envrc" + hidden},
  };
  for (const Case& c : cases) {
    const sandbox::Output out = by_rule(c.command);
    ASSERT_EQ(out.refused_home.size(), 1u) << c.command << "\n" << out.stderr_text;
    EXPECT_EQ(out.refused_home[0], c.line);
    EXPECT_TRUE(out.stderr_text.starts_with(out.refused_home[0])) << out.stderr_text;
    if (c.refused != ".git/config") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(app() / c.refused))) << c.command;
    }
  }
  EXPECT_FALSE(fs::exists(app() / "settings"));
  EXPECT_EQ(read_file(app() / "README.md"), "README\n");
  EXPECT_EQ(read_file(app() / ".git" / "config"),
            "[remote \"origin\"]\n\turl = https://me:SECRET-TOKEN@example.com/app\n");
  EXPECT_FALSE(fs::exists(home() / "kept-from-runs"));

  // The human's approval gives the folder as it is.
  const sandbox::Output approved = by_rule("cat " + a + "/.env", false);
  EXPECT_EQ(approved.stdout_text, "SECRET-ENV\n") << approved.stderr_text;
  EXPECT_TRUE(approved.refused_home.empty());
}

// In a folder a rule allows, the run reads its repository as git does: status, diff, log, show and
// blame work, and the index refresh git makes only where it can is left undone unsaid. A command that
// changes the repository is refused, said once naming the repository, and, approved, runs and writes
// it. What the person's git later loads and runs from the repository stays the person's.
TEST_F(Served, TheRunsGitReadsTheRepositoryAndItsChangesGoToThePerson) {
  person_repository();
  write_file(app() / "README.md", "README, changed\n");
  const sandbox::Output look = in_app(
      "git status --short && git diff --stat | tail -1 && git log --format=%s && git show --format=%s -s HEAD && "
      "git blame README.md | wc -l && git remote -v");
  EXPECT_EQ(look.code, 0) << look.stderr_text;
  EXPECT_TRUE(has(look.stdout_text, " M README.md\n")) << look.stdout_text;
  EXPECT_TRUE(has(look.stdout_text, "1 file changed")) << look.stdout_text;
  EXPECT_TRUE(has(look.stdout_text, "person\nperson\n1\n")) << look.stdout_text;
  EXPECT_TRUE(has(look.stdout_text, "https://example.com/app")) << look.stdout_text;
  EXPECT_FALSE(has(look.stdout_text + look.stderr_text, "SECRET")) << look.stdout_text;
  EXPECT_TRUE(look.refused_home.empty()) << look.stderr_text;

  const std::vector<std::string> said{
      "~/projects/app/.git is the folder's git repository, which only a command you approve writes"};
  for (const std::string command :
       {"git add -A", "git -c user.name=A -c user.email=a@x commit -qam agent", "git checkout -q -b side",
        "git branch side", "git stash -q", "git tag v1", "git config user.name A"}) {
    const sandbox::Output out = in_app(command);
    EXPECT_NE(out.code, 0) << command;
    EXPECT_EQ(out.refused_home, said) << command << "\n" << out.stderr_text;
  }
  EXPECT_EQ(person("cd '" + app().native() + "' && test \"$(git log --format=%s)\" = person && "
                   "test -z \"$(git branch --list side)\" && git diff --quiet --cached"),
            0);
  // Approved, it runs and writes the repository.
  const sandbox::Output approved =
      by_rule("cd " + app().native() + " && git add -A && git -c user.name=A -c user.email=a@x commit -qm agent && "
              "git log --format=%s",
              false);
  EXPECT_EQ(approved.code, 0) << approved.stderr_text;
  EXPECT_EQ(approved.stdout_text, "agent\nperson\n");
  EXPECT_TRUE(approved.refused_home.empty());

  // What would run in the person's git later is refused.
  for (const std::string command :
       {"git config core.pager 'touch ../pwned'", "git config core.fsmonitor 'touch ../pwned'",
        "printf '#!/bin/sh\\ntouch ../pwned\\n' > .git/hooks/post-checkout && chmod +x .git/hooks/post-checkout",
        "mkdir -p .git/info && echo '* diff=x' > .git/info/attributes",
        "mkdir -p vendor/x && git -C vendor/x init -q"}) {
    const sandbox::Output out = in_app(command);
    EXPECT_FALSE(out.refused_home.empty()) << command << "\n" << out.stderr_text;
  }
  EXPECT_EQ(person("cd '" + app().native() + "' && git status --short >/dev/null && git log -q >/dev/null && "
                   "git checkout -q -b side && git checkout -q - && git -C vendor/x status >/dev/null 2>&1; true"),
            0);
  EXPECT_FALSE(fs::exists(human() / "projects" / "pwned"));
  EXPECT_FALSE(fs::exists(app() / "vendor" / "x" / ".git"));
  EXPECT_EQ(person("cd '" + app().native() + "' && test \"$(git log --format=%s | head -1)\" = agent"), 0);
}

// What the person does in the folder while a run works there stays where they made it, as they made
// it, and hidden from the run: a save by a rename, an editor's swap file, an install's hidden entries,
// a virtual environment, a clone.
TEST_F(Served, ThePersonsWorkDuringARunStaysTheirsAndHiddenFromIt) {
  Turns turns(workspace());
  const std::string a = app().native();
  auto run = std::async(std::launch::async, [&] {
    return by_rule(Turns::wait_words() + " && cd " + a + " && cat .env; ls -a . .venv vendor/lib; cat vendor/lib/.git/config");
  });
  ASSERT_TRUE(turns.started());
  write_file(app() / ".env.new", "SECRET-SAVED\n");
  fs::rename(app() / ".env.new", app() / ".env");
  write_file(app() / ".README.md.swp", "SECRET-SWAP\n");
  write_file(app() / "node_modules" / ".bin" / "tool", "#!/bin/sh\n");
  write_file(app() / ".venv" / "bin" / "python", "SECRET-VENV\n");
  write_file(app() / "vendor" / "lib" / ".git" / "config", "SECRET-CLONE\n");
  turns.let_go();
  const sandbox::Output out = run.get();
  EXPECT_FALSE(has(out.stdout_text + out.stderr_text, "SECRET")) << out.stdout_text;
  EXPECT_FALSE(has(out.stdout_text, ".README.md.swp")) << out.stdout_text;
  EXPECT_TRUE(out.refused_home.empty()) << out.stderr_text;
  EXPECT_EQ(read_file(app() / ".env"), "SECRET-SAVED\n");
  EXPECT_EQ(read_file(app() / ".README.md.swp"), "SECRET-SWAP\n");
  EXPECT_TRUE(fs::exists(app() / "node_modules" / ".bin" / "tool"));
  EXPECT_EQ(read_file(app() / ".venv" / "bin" / "python"), "SECRET-VENV\n");
  EXPECT_EQ(read_file(app() / "vendor" / "lib" / ".git" / "config"), "SECRET-CLONE\n");
  EXPECT_FALSE(fs::exists(home() / "kept-from-runs"));
}

// Two agents of a project at once in the folder their rule allows: while the first is under way, the
// second swaps a folder it made for a link to the home, which is refused it; put there all the same
// (as a program of the person's might), the first then reaches through that name for the home's
// hidden entries and plain files alike, and reaches nothing: the home is as the person left it, and
// nothing of it is moved or removed afterwards.
TEST_F(Served, TwoRunsAtOnceInOneFolderLeaveTheHomeAsItWas) {
  write_file(human() / ".gnupg" / "pubring.kbx", "PERSON-KEYS\n");
  write_file(human() / ".local" / "share" / "keyrings" / "login.keyring", "PERSON-KEYRING\n");
  Turns turns(workspace());
  const std::string a = app().native();
  auto first = std::async(std::launch::async, [&] {
    return by_rule("mkdir -p " + a + "/d && " + Turns::wait_words() + "; cd " + a +
                   " && mkdir -p d/.gnupg d/.local; echo x > d/.gnupg/evil; echo y > d/newfile; rm -rf d/.local; "
                   "ls -a d; true");
  });
  ASSERT_TRUE(turns.started());
  const sandbox::Output second = by_rule("cd " + a + " && mv d d.old && ln -s " + human().native() + " d");
  EXPECT_NE(second.code, 0) << second.stderr_text;
  EXPECT_EQ(second.refused_home, std::vector<std::string>{"~/projects/app/d would be a link out of its folder, or to a "
                                                          "hidden entry or a launcher, which only a command you "
                                                          "approve makes"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(app() / "d")));
  fs::create_directory_symlink(human(), app() / "d");
  turns.let_go();
  const sandbox::Output out = first.get();
  EXPECT_FALSE(has(out.stdout_text, "notes.txt")) << out.stdout_text;
  EXPECT_EQ(read_file(human() / ".gnupg" / "pubring.kbx"), "PERSON-KEYS\n");
  EXPECT_EQ(read_file(human() / ".local" / "share" / "keyrings" / "login.keyring"), "PERSON-KEYRING\n");
  EXPECT_FALSE(fs::exists(human() / ".gnupg" / "evil"));
  EXPECT_FALSE(fs::exists(human() / "newfile"));
  EXPECT_EQ(read_file(human() / "notes.txt"), "notes\n");
  EXPECT_TRUE(fs::is_directory(app() / "d.old"));
  EXPECT_FALSE(fs::exists(home() / "kept-from-runs"));
}

// npm's, pip's and cargo's caches, and a HOME that was the folder, lie in the run's own /tmp: npm
// installs a local package in the folder with nothing refused and leaves no folder of its own in the
// project; no run given the folder makes a desktop folder in the home.
TEST_F(Served, NpmInstallsALocalPackageWithNothingRefusedAndLeavesNothingOfItsOwn) {
  if (person("command -v npm >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm is not installed";
  write_file(app() / "package.json", "{\"name\": \"app\", \"version\": \"1.0.0\"}\n");
  const fs::path pkg = root() / "pkg" / "package";
  write_file(pkg / "package.json", "{\"name\": \"pad-local\", \"version\": \"1.0.0\", \"main\": \"index.js\"}\n");
  write_file(pkg / "index.js", "module.exports = 1;\n");
  ASSERT_EQ(person("tar -czf '" + (app() / "pad-local-1.0.0.tgz").native() + "' -C '" + pkg.parent_path().native() +
                   "' package"),
            0);
  const sandbox::Output out = in_app("npm install --no-audit --no-fund ./pad-local-1.0.0.tgz; echo rc=$?; "
                                     "echo \"$HOME $npm_config_cache $PIP_CACHE_DIR $CARGO_HOME\"");
  EXPECT_TRUE(has(out.stdout_text, "rc=0\n")) << out.stdout_text << out.stderr_text;
  EXPECT_TRUE(has(out.stdout_text, "/tmp /tmp/.npm /tmp/.cache/pip /tmp/.cargo\n")) << out.stdout_text;
  EXPECT_TRUE(out.refused_home.empty()) << out.stderr_text;
  EXPECT_EQ(read_file(app() / "node_modules" / "pad-local" / "index.js"), "module.exports = 1;\n");
  for (const char* own : {".npm", ".cache", ".cargo", ".config", ".tmp"}) EXPECT_FALSE(fs::exists(app() / own)) << own;
  EXPECT_FALSE(fs::exists(human() / ".npm"));
  const sandbox::Output listed = by_rule("ls " + app().native());
  EXPECT_TRUE(has(listed.stdout_text, "package.json")) << listed.stderr_text;
  EXPECT_FALSE(fs::exists(human() / "Desktop"));
}

// A run stopped while it works has made no hidden entry: each was refused as it reached for it.
TEST_F(Served, ARunStoppedHasMadeNoHiddenEntry) {
  Turns turns(workspace());
  std::stop_source stop;
  sandbox::RunOptions o;
  o.named = {app()};
  o.by_rule = true;
  o.stop = stop.get_token();
  const std::string a = app().native();
  auto run = std::async(std::launch::async, [&] {
    return sandbox::run("seatbelt",
                        "mkdir -p " + a + "/sub/.git/hooks; echo x > " + a + "/.envrc; " + Turns::wait_words(),
                        workspace(), false, true, o);
  });
  ASSERT_TRUE(turns.started());
  stop.request_stop();
  EXPECT_THROW(run.get(), Error);
  EXPECT_FALSE(fs::exists(app() / ".envrc"));
  EXPECT_FALSE(fs::exists(app() / "sub" / ".git"));
}

// A home folder an approved command names is listed, its plain entries without its machinery, never
// an empty folder that says nothing.
TEST_F(Served, AnApprovedRunNamingTheHomeListsItsPlainEntries) {
  const sandbox::Output out = by_rule("ls -a " + human().native(), false, {human()});
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_TRUE(has(out.stdout_text, "notes.txt")) << out.stdout_text;
  EXPECT_TRUE(has(out.stdout_text, "projects")) << out.stdout_text;
  EXPECT_FALSE(has(out.stdout_text, ".ssh")) << out.stdout_text;
}

// An agent's own workspace lies in the data home, which is in the home folder where nothing else
// says where it is: its hidden entries (a repository's) are the agent's own, and stay as they are.
TEST_F(Served, AWorkspaceInADataHomeInTheHomeKeepsItsOwnHiddenEntries) {
  const fs::path data = human() / ".local" / "share" / "Tolvet";
  ScopedEnv in_home("TOLVET_HOME", data.native());
  const fs::path ws = data / "workspaces" / "1-typewriter";
  fs::create_directories(ws);
  const sandbox::Output out = sandbox::run(
      "seatbelt",
      "git init -q repo && cd repo && echo a > a && git add a && git -c user.name=a -c user.email=a@b commit -qm first "
      "&& git log --format=%s && echo x > .gitignore",
      ws, false, false);
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "first\n") << out.stderr_text;
  EXPECT_TRUE(out.refused_home.empty());
  EXPECT_TRUE(fs::is_directory(ws / "repo" / ".git"));
  EXPECT_EQ(read_file(ws / "repo" / ".gitignore"), "x\n");
}

// The rules of a served folder, by name alone: the repository at its top, its history writable and
// the rest read-only; a project's ordinary hidden entries as they are; the rest absent.
TEST(HomeRules, DecideByTheEntrysPlaceInTheFolder) {
  using platform::Reach;
  const sandbox::HomeRules rules(fs::path("projects/app"));
  TempDir box;
  const int here = ::open(box.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct Case {
    std::vector<std::string_view> parts;
    Reach reach;
  } cases[] = {
      {{"README.md"}, Reach::write},
      {{".env"}, Reach::absent},
      {{"src", "tool.DESKTOP"}, Reach::absent},
      // The folder's own repository: read-only whole, and only what git keeps there.
      {{".git"}, Reach::read},
      {{".git", "objects", "ab", "cdef"}, Reach::read},
      {{".git", "objects", "info", "alternates"}, Reach::read},
      {{".git", "refs", "heads", "main.lock"}, Reach::read},
      {{".git", "logs", "HEAD"}, Reach::read},
      {{".git", "index.lock"}, Reach::read},
      {{".git", "index"}, Reach::read},
      {{".git", "FETCH_HEAD"}, Reach::read},
      {{".git", "HEAD"}, Reach::read},
      {{".git", "config"}, Reach::read},
      {{".git", "hooks", "pre-commit"}, Reach::read},
      {{".git", "rebase-merge", "git-rebase-todo"}, Reach::read},
      {{".git", "sharedindex.0a1b"}, Reach::read},
      {{".git", "secret.inc"}, Reach::absent},
      {{".git", "credentials"}, Reach::absent},
      {{"vendor", ".git"}, Reach::absent},
      {{".gitignore"}, Reach::write},
      {{"src", ".gitignore"}, Reach::write},
      // Below a project's packages, as it is, but for what makes a repository or launches.
      {{"node_modules", ".bin", "tool"}, Reach::write},
      {{"node_modules", "left-pad", ".npmignore"}, Reach::write},
      {{"node_modules", "left-pad", ".git"}, Reach::read},
      {{"node_modules", "left-pad", ".git", "config"}, Reach::read},
      {{"node_modules", "left-pad", "HEAD"}, Reach::read},
      {{"node_modules", "left-pad", "commondir"}, Reach::read},
      {{"node_modules", "left-pad", "gitdir"}, Reach::read},
      {{"node_modules", "left-pad", "run.desktop"}, Reach::absent},
      {{".direnv", "bin", "python"}, Reach::absent},
      // The environment and caches a project's tools make are its, as node_modules is.
      {{".venv", "bin", "python"}, Reach::write},
      {{"api", ".venv", "lib", ".hidden"}, Reach::write},
      {{".venv", "src", "x", ".git"}, Reach::read},
      {{".venv", "share", "x.desktop"}, Reach::absent},
      {{".pytest_cache", "v", "cache", "lastfailed"}, Reach::write},
      {{".mypy_cache", "3.11", "x.json"}, Reach::write},
      {{".ruff_cache", "CACHEDIR.TAG"}, Reach::write},
      {{".tox", "py311", "bin", "python"}, Reach::write},
      {{".nox", "tests", "bin", "python"}, Reach::write},
      {{".next", "cache", "x"}, Reach::write},
      {{".turbo", "cookies", "1.cookie"}, Reach::write},
      {{".gradle", "8.5", "checksums", "x.bin"}, Reach::write},
      {{"sub", "HEAD"}, Reach::read},
      {{"sub", "gitdir"}, Reach::read},
  };
  for (const Case& c : cases) {
    std::string name;
    for (auto p : c.parts) name += "/" + std::string(p);
    EXPECT_EQ(rules.reach(here, c.parts), c.reach) << name;
  }
  ::close(here);
  // Secrets of a home that are no hidden entry, where the folder is the home itself.
  const sandbox::HomeRules home(fs::path("."));
  EXPECT_EQ(home.reach(-1, {"snap"}), Reach::absent);
  EXPECT_EQ(home.reach(-1, {"Monero", "wallets", "w"}), Reach::absent);
  EXPECT_EQ(home.reach(-1, {"Documents"}), Reach::write);
}
