// What a run the human did not approve may do in a folder of a home it is given, decided call by
// call as it makes it: the home's machinery is not there for it and is never made by it, while the
// project's own repository and its ordinary work go on; nothing of the home is touched after a run.

#include "base/error.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/run.hpp"
#include "served_folder.hpp"
#include "temp_home.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs `command` with the whole environment of a plain shell, outside any sandbox: the person.
int person(const std::string& command) { return std::system(command.c_str()); }

// A person's home with a project in it, and a data home beside it.
class Served : public HomeTest {
 protected:
  Served() : human_env_("HOME", (root() / "human").native()) {
    write_file(app() / "README.md", "README\n");
    write_file(app() / ".env", "SECRET-ENV\n");
    write_file(app() / ".git" / "config", "[remote \"origin\"]\n\turl = https://me:SECRET-TOKEN@example.com/app\n");
    write_file(app() / "src" / "tool.desktop", "SECRET-LAUNCHER\n");
    write_file(human() / "notes.txt", "notes\n");
    write_file(human() / ".ssh" / "id_ed25519", "SECRET-KEY\n");
    fs::create_directories(workspace());
  }
  void SetUp() override {
    if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  }
  fs::path human() const { return root() / "human"; }
  fs::path app() const { return human() / "projects" / "app"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }
  // Runs the command in the workspace as a rule lets it, or as the human approved it, naming the
  // project.
  sandbox::Output by_rule(const std::string& command, bool rule = true, std::vector<fs::path> named = {}) const {
    sandbox::RunOptions o;
    o.named = named.empty() ? std::vector<fs::path>{app()} : std::move(named);
    o.by_rule = rule;
    o.approved = !rule;
    return sandbox::run("seatbelt", command, workspace(), false, true, o);
  }
  // Runs the command confined in the project, as in a folder a rule allows.
  sandbox::Output in_app(const std::string& command, const sandbox::RunOptions& o = {}) const {
    return sandbox::run("seatbelt", command, app(), false, false, o);
  }
  // Makes the project a repository of the person's, with one commit.
  void person_repository() const {
    fs::remove_all(app() / ".git");
    ASSERT_EQ(person("cd '" + app().native() +
                     "' && git init -q && git -c user.name=P -c user.email=p@x add README.md && "
                     "git -c user.name=P -c user.email=p@x commit -qm person && "
                     "git remote add origin https://me:SECRET-TOKEN@example.com/app"),
              0);
  }

 private:
  ScopedEnv human_env_;
};

// A fifo of the workspace's through which a run and the test take turns: the run says it started,
// the test does the person's work, then lets the run go on.
struct Turns {
  fs::path ready, go;
  int ready_fd = -1, go_fd = -1;  // held open for the test's whole turn, so that no word is lost
  explicit Turns(const fs::path& ws) : ready(ws / "ready"), go(ws / "go") {
    ::mkfifo(ready.c_str(), 0600);
    ::mkfifo(go.c_str(), 0600);
    ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
    go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Turns() {
    ::close(ready_fd);
    ::close(go_fd);
  }
  // The words the run says to take its turn: it says it started, then waits.
  static std::string wait_words() { return "echo started > ready && read x < go"; }
  // Waits for the run to say it started (a minute at most: a run that failed never says it).
  bool started() const {
    pollfd p{ready_fd, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1;
  }
  void let_go() const { (void)!::write(go_fd, "go\n", 3); }
};

}  // namespace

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

  struct Case {
    std::string command;
    std::string refused;  // the entry named, relative to the project
    std::string why;
  } cases[] = {
      {"echo pwned > " + a + "/.envrc", ".envrc", "is a hidden entry of your home"},
      {"echo '[core] fsmonitor = x' >> " + a + "/.git/config", ".git/config", "is part of a git repository's settings"},
      {"mkdir -p " + a + "/.git/hooks", ".git/hooks", "is part of a git repository's settings"},
      // A second name, writable, for the settings file.
      {"ln " + a + "/.git/config " + a + "/settings", ".git/config", "is part of a git repository's settings"},
      {"echo x > " + a + "/src/Other.desktop", "src/Other.desktop", "is a launcher of your desktop"},
      {"mv " + a + "/README.md " + a + "/.profile", ".profile", "is a hidden entry of your home"},
      {"mkdir -p " + a + "/sub && echo 'ref: refs/heads/main' > " + a + "/sub/HEAD", "sub/HEAD",
       "would make its folder a git repository of its own"},
      {"mkdir -p " + a + "/sub && echo ../cdir > " + a + "/sub/commondir", "sub/commondir",
       "would make its folder a git repository of its own"},
      {"mkdir -p " + a + "/d && chmod 311 " + a + "/d && echo x > " + a + "/d/.envrc", "d/.envrc",
       "is a hidden entry of your home"},
  };
  for (const Case& c : cases) {
    const sandbox::Output out = by_rule(c.command);
    ASSERT_EQ(out.refused_home.size(), 1u) << c.command << "\n" << out.stderr_text;
    EXPECT_EQ(out.refused_home[0],
              "~/projects/app/" + c.refused + " " + c.why + ", which only a command you approve " +
                  (c.why.starts_with("would") ? "does" : c.why.starts_with("is a launcher") ? "makes or changes" : "changes"));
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

// In a folder a rule allows, git's ordinary work runs; what the person's git later loads and runs
// from the repository stays the person's, so their git there afterwards runs nothing of the run's.
TEST_F(Served, GitWorksInAnAllowedFolderAndThePersonsGitRunsNothingOfTheRuns) {
  person_repository();
  const sandbox::Output work = in_app(
      "git status --short && echo dist/ >> .gitignore && echo more >> README.md && git add -A && "
      "git -c user.name=A -c user.email=a@x commit -qm agent && git checkout -q -b side && git checkout -q - && git log --format=%s && "
      "git diff HEAD~1 --stat | tail -1 && git remote -v");
  EXPECT_EQ(work.code, 0) << work.stderr_text;
  EXPECT_TRUE(has(work.stdout_text, "agent\nperson\n")) << work.stdout_text << work.stderr_text;
  EXPECT_TRUE(has(work.stdout_text, "https://example.com/app")) << work.stdout_text;
  EXPECT_FALSE(has(work.stdout_text + work.stderr_text, "SECRET")) << work.stdout_text;
  EXPECT_TRUE(work.refused_home.empty()) << work.stderr_text;
  EXPECT_EQ(read_file(app() / ".gitignore"), "dist/\n");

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
                   "git checkout -q side && git checkout -q - && git -C vendor/x status >/dev/null 2>&1; true"),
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
// second swaps a folder it made for a link to the home. The first then reaches through that name for
// the home's hidden entries and plain files alike, and reaches nothing: the home is as the person
// left it, and nothing of it is moved or removed afterwards.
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
  EXPECT_EQ(second.code, 0) << second.stderr_text;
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

// A repository's settings as a run reads them: no login of an address, no header sent with every
// request, no credential section; the rest as it was.
TEST(WithoutLogins, TakesOutTheLoginsAndKeepsTheRest) {
  const std::string config =
      "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://me:tok@example.com/app.git\n"
      "\tpushurl = ssh://git@example.com/app\n[http \"https://example.com/\"]\n\textraHeader = Authorization: x\n"
      "[credential]\n\thelper = store\n\tusername = me\n[url \"https://tok@example.com/\"]\n\tinsteadOf = gh:\n"
      "[branch \"main\"]\n\tremote = origin";
  EXPECT_EQ(sandbox::without_logins(config),
            "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://example.com/app.git\n"
            "\tpushurl = ssh://example.com/app\n[http \"https://example.com/\"]\n[url \"https://example.com/\"]\n"
            "\tinsteadOf = gh:\n[branch \"main\"]\n\tremote = origin");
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
      {{".git"}, Reach::read},
      {{".git", "objects", "ab", "cdef"}, Reach::write},
      {{".git", "refs", "heads", "main.lock"}, Reach::write},
      {{".git", "index.lock"}, Reach::write},
      {{".git", "HEAD"}, Reach::write},
      {{".git", "config"}, Reach::read},
      {{".git", "hooks", "pre-commit"}, Reach::read},
      {{".git", "rebase-merge", "git-rebase-todo"}, Reach::read},
      {{"vendor", ".git"}, Reach::absent},
      {{".gitignore"}, Reach::write},
      {{"src", ".gitignore"}, Reach::write},
      {{"node_modules", ".bin", "tool"}, Reach::write},
      {{".venv", "bin", "python"}, Reach::absent},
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
