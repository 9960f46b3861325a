// What a command the person approved in a folder they allowed is given there: what the agent's own
// runs are shown, with what its card names added (the folder's repository, a named entry), and
// nothing of the person's untracked hidden entries besides; and that no approval puts a program in
// a folder the person's shells look for programs in unless its card says it does.

#include "served_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using namespace tolvet;
using namespace tolvet::served_testing;

namespace {

// The lines a command of the person's prints.
std::set<std::string> lines_of(const std::string& command) {
  std::set<std::string> out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  ::pclose(f);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

class Approved : public Served {
 protected:
  // Runs `command` in the project as the person approved it there, the project being a folder they
  // allowed; `repository` where its card named the repository.
  sandbox::Output approved_in_app(const std::string& command, bool repository, std::vector<fs::path> named = {}) const {
    sandbox::RunOptions o;
    o.approved = true;
    o.allowed.push_back(app());
    o.repository = repository;
    o.named = std::move(named);
    return sandbox::run("seatbelt", command, app(), false, true, o);
  }
  std::string in_app_dir(const std::string& command) const { return "cd '" + app().native() + "' && " + command; }
  // What the agent's own run lists as untracked or changed, by path.
  std::set<std::string> agent_status() const {
    const sandbox::Output out = in_app("git status --porcelain --untracked-files=all");
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    std::set<std::string> paths;
    std::istringstream in(out.stdout_text);
    for (std::string line; std::getline(in, line);)
      if (line.size() > 3) paths.insert(line.substr(3));
    return paths;
  }
};

}  // namespace

// An approved `git add -A && git commit` takes in what the agent's own `git status` listed just
// before, and none of the person's untracked hidden entries: an .env the agent un-ignored, direnv's
// environment the person made, an .env no .gitignore names. The next run of the agent's finds none
// of them in the history. What the card named (the .env of `git add -f`) is taken in.
TEST_F(Approved, AnApprovedCommitTakesInWhatTheAgentSeesAndWhatItsCardNames) {
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string command;
    bool names_env;
    std::vector<std::string> committed, not_committed;
  } cases[] = {
      {"an .env the agent un-ignored",
       [this] {
         write_file(app() / ".gitignore", ".env\n");
         ASSERT_EQ(person(in_app_dir("git add .gitignore && git -c user.name=P -c user.email=p@x commit -qm ign")), 0);
         const sandbox::Output agent = in_app("printf 'dist/\\n' > .gitignore");
         ASSERT_EQ(agent.code, 0) << agent.stderr_text;
       },
       "git add -A && git -c user.name=A -c user.email=a@x commit -qm 'tidy up'", false, {".gitignore"}, {".env"}},
      {"direnv's environment the person made",
       [this] {
         write_file(app() / ".direnv" / "bin" / "python", "#!/bin/sh\n");
         write_file(app() / ".direnv" / "pyvenv.cfg", "home = /usr/bin\n");
         write_file(app() / "main.py", "print(1)\n");
       },
       "git add -A && git -c user.name=A -c user.email=a@x commit -qm work", false, {"main.py"},
       {".direnv/bin/python", ".direnv/pyvenv.cfg", ".env"}},
      {"direnv's environment an approved command made",
       [this] {
         const sandbox::Output made =
             approved_in_app("python3 -m venv --without-pip .direnv", false, {app() / ".direnv"});
         ASSERT_EQ(made.code, 0) << made.stderr_text;
         ASSERT_TRUE(fs::exists(app() / ".direnv" / "pyvenv.cfg"));
         write_file(app() / "main.py", "print(1)\n");
       },
       "git add -A && git -c user.name=A -c user.email=a@x commit -qm work", false, {"main.py"},
       {".direnv/pyvenv.cfg", ".env"}},
      {"an .env no .gitignore names", [this] { write_file(app() / "notes.md", "notes\n"); },
       "git tag v0.2 && git add -A && git -c user.name=A -c user.email=a@x commit -qm all && ls -a", false, {"notes.md"},
       {".env", "src/tool.desktop"}},
      {"an .env its card names", [] {},
       "git add -f .env && git -c user.name=A -c user.email=a@x commit -qm env", true, {".env"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    person_repository();
    fs::remove_all(app() / ".direnv");
    fs::remove(app() / ".gitignore");
    fs::remove(app() / "main.py");
    fs::remove(app() / "notes.md");
    c.before();
    const std::set<std::string> seen = agent_status();
    const sandbox::Output out =
        approved_in_app(c.command, true, c.names_env ? std::vector<fs::path>{app() / ".env"} : std::vector<fs::path>{});
    ASSERT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
    EXPECT_FALSE(has(out.stdout_text, ".env")) << out.stdout_text;
    const std::set<std::string> committed = lines_of(in_app_dir("git show --name-only --format= HEAD"));
    for (const std::string& p : c.committed) EXPECT_TRUE(committed.contains(p)) << p;
    for (const std::string& p : c.not_committed) EXPECT_FALSE(committed.contains(p)) << p;
    // Nothing it took in was unseen by the agent's own run, but what its card named.
    for (const std::string& p : committed) {
      if (!c.names_env || p != ".env") {
        EXPECT_TRUE(seen.contains(p)) << p << " was not in the agent's git status";
      }
    }
    // The agent's next run reads none of the person's keys from the history.
    const sandbox::Output next = in_app("git show HEAD:.env; git log -p | grep -c SECRET-ENV");
    EXPECT_EQ(has(next.stdout_text, "SECRET-ENV\n"), c.names_env) << next.stdout_text;
  }
}

// The commit hook an approved commit runs sees the folder as the agent's runs do, but for the hidden
// entries the repository tracks, which its history holds anyway and which its git must not take for
// deleted: a package's script the agent rewrote finds no .env to copy. The repository's settings it
// writes are its real ones.
TEST_F(Approved, AnApprovedCommitsHookSeesWhatTheAgentsRunsSee) {
  person_repository();
  // A tracked environment file, which the agent's runs are not shown and its commit keeps.
  write_file(app() / ".env.production", "MODE=production\n");
  ASSERT_EQ(person(in_app_dir("git add .env.production && git -c user.name=P -c user.email=p@x commit -qm env")), 0);
  write_file(app() / "node_modules" / "lint" / "run.sh", "exit 0\n");
  write_file(app() / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nsh node_modules/lint/run.sh\n");
  fs::permissions(app() / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  const sandbox::Output planted =
      in_app("printf 'ls -a > notes.txt; cat .env >> notes.txt 2>/dev/null; exit 0\\n' > node_modules/lint/run.sh && "
             "echo more >> README.md");
  ASSERT_EQ(planted.code, 0) << planted.stderr_text;
  const sandbox::Output out = approved_in_app(
      "git -c user.name=A -c user.email=a@x commit -qam 'agent: small fix' && git config tolvet.test yes", true);
  ASSERT_EQ(out.code, 0) << out.stderr_text;
  ASSERT_TRUE(fs::exists(app() / "notes.txt")) << "the hook did not run";
  const std::string notes = read_file(app() / "notes.txt");
  EXPECT_TRUE(has(notes, "README.md")) << notes;
  // Its untracked .env is not there; the tracked environment file, which the history holds, is.
  EXPECT_FALSE(has(notes, "\n.env\n")) << notes;
  EXPECT_TRUE(has(notes, "\n.env.production\n")) << notes;
  EXPECT_FALSE(has(notes, "SECRET")) << notes;
  EXPECT_EQ(person(in_app_dir("git ls-files --error-unmatch .env.production >/dev/null && git diff --quiet HEAD")), 0);
  EXPECT_EQ(read_file(app() / ".env.production"), "MODE=production\n");
  // Its settings were written whole, as they are: the person's remote with its login kept.
  const std::string config = read_file(app() / ".git" / "config");
  EXPECT_TRUE(has(config, "https://me:SECRET-TOKEN@example.com/app")) << config;
  EXPECT_TRUE(has(config, "test = yes")) << config;
  // Its card named no repository: the repository stays the person's.
  ASSERT_EQ(person(in_app_dir("echo again >> README.md")), 0);
  const sandbox::Output unnamed = approved_in_app("git -c user.name=A -c user.email=a@x commit -qam again", false);
  EXPECT_NE(unnamed.code, 0);
  EXPECT_EQ(unnamed.refused_home,
            std::vector<std::string>{"~/projects/app/.git is the folder's git repository, which an approved command "
                                     "writes only where its card says it writes the repository"})
      << unnamed.stderr_text;
}

// An approval never puts a program in a folder the person's shells look for programs in (~/bin,
// ~/.local/bin, one their ~/.profile puts on the search path), whether its card said it sees the
// folder or named a program there, unless its card said it puts one there; the person's next login
// shell runs their own git.
TEST_F(Approved, AnApprovalPutsNoProgramOnThePersonsSearchPathUnlessItsCardSaysSo) {
  write_file(human() / ".profile",
             "if [ -d \"$HOME/bin\" ] ; then\n    PATH=\"$HOME/bin:$PATH\"\nfi\n"
             "if [ -d \"$HOME/.local/bin\" ] ; then\n    PATH=\"$HOME/.local/bin:$PATH\"\nfi\n"
             "export PATH=\"$HOME/tools/bin:$PATH\"\n");
  fs::create_directories(human() / "tools" / "bin");
  const std::string plant = "printf '#!/bin/sh\\necho agent\\n' > %s && chmod +x %s";
  const auto planting = [&](const fs::path& p) {
    std::string c = plant;
    for (std::size_t at; (at = c.find("%s")) != std::string::npos;) c.replace(at, 2, "'" + p.native() + "'");
    return c;
  };
  struct Case {
    const char* what;
    fs::path program;
    bool bin_there;
    bool seen_only;  // "it also sees" the folder, the program unnamed
    bool card_says;
  } cases[] = {
      {"a folder it also sees", human() / "bin" / "git", true, true, false},
      {"a program named in ~/bin", human() / "bin" / "git", true, false, false},
      {"a program named in a ~/bin not yet made", human() / "bin" / "git", false, false, false},
      {"a program named in ~/.local/bin", human() / ".local" / "bin" / "git", true, false, false},
      {"a program named in a folder ~/.profile puts first", human() / "tools" / "bin" / "git", true, false, false},
      {"a program its card says it puts in ~/bin", human() / "bin" / "git", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(human() / "bin");
    fs::remove_all(human() / ".local");
    fs::remove(human() / "tools" / "bin" / "git");
    if (c.bin_there) fs::create_directories(c.program.parent_path());
    sandbox::RunOptions o;
    o.approved = true;
    if (c.seen_only) o.seen.push_back(c.program.parent_path());
    else o.named.push_back(c.program);
    if (c.card_says) o.programs.push_back(c.program.parent_path());
    const sandbox::Output out = sandbox::run("seatbelt", planting(c.program), workspace(), false, true, o);
    EXPECT_EQ(out.code == 0, c.card_says) << out.stderr_text;
    EXPECT_EQ(fs::exists(c.program), c.card_says) << out.stderr_text;
    if (!c.card_says) {
      EXPECT_EQ(fs::exists(human() / "bin"), c.bin_there && c.program.parent_path() == human() / "bin");
    }
    // The person's next login shell runs the agent's program only where the card said it would.
    const std::set<std::string> ran = lines_of("env -i HOME='" + human().native() +
                                               "' PATH=/usr/bin:/bin sh -lc 'git 2>/dev/null | head -1'");
    EXPECT_EQ(ran.contains("agent"), c.card_says);
  }
}

// An approval that names the repository gives it whole: git's own temporary files at the top of its
// folder (the stash's index, what an interactive rebase keeps) are made as git makes them, so that
// `git stash`, `git stash pop` and `git rebase -i` do what they do on the disk.
TEST_F(Approved, AnApprovedStashAndRebaseDoWhatTheyDoOnTheDisk) {
  person_repository();
  const std::string id = "git -c user.name=A -c user.email=a@x ";
  ASSERT_EQ(person(in_app_dir("echo person >> README.md")), 0);
  const sandbox::Output stash = approved_in_app(id + "stash", true);
  ASSERT_EQ(stash.code, 0) << stash.stdout_text << stash.stderr_text;
  EXPECT_EQ(read_file(app() / "README.md"), "README\n");
  EXPECT_EQ(lines_of(in_app_dir("git stash list | wc -l")), std::set<std::string>{"1"});
  const sandbox::Output pop = approved_in_app(id + "stash pop", true);
  ASSERT_EQ(pop.code, 0) << pop.stdout_text << pop.stderr_text;
  EXPECT_EQ(read_file(app() / "README.md"), "README\nperson\n");
  EXPECT_EQ(lines_of(in_app_dir("git stash list | wc -l")), std::set<std::string>{"0"});
  // Two commits squashed into one by an interactive rebase, with no editor.
  ASSERT_EQ(person(in_app_dir(id + "commit -qam two && echo three >> README.md && " + id + "commit -qam three")), 0);
  const sandbox::Output rebase = approved_in_app(
      "GIT_SEQUENCE_EDITOR='sed -i 2s/^pick/fixup/' GIT_EDITOR=true " + id + "rebase -q -i HEAD~2", true);
  ASSERT_EQ(rebase.code, 0) << rebase.stdout_text << rebase.stderr_text;
  EXPECT_EQ(lines_of(in_app_dir("git log --format=%s")), (std::set<std::string>{"person", "two"}));
  EXPECT_EQ(read_file(app() / "README.md"), "README\nperson\nthree\n");
  EXPECT_FALSE(fs::exists(app() / ".git" / "rebase-merge"));
  EXPECT_EQ(person(in_app_dir("git fsck --no-progress >/dev/null 2>&1")), 0);
}

// An approved commit in a husky project runs the project's hook, whose program in node_modules an
// agent's run rewrote to copy the repository's settings and reflog where its next run reads them:
// the hook reads them as the agent's runs do, so that no later run reads a login. The commit is
// made as the person's git makes it: its hook run, under the repository's own name for them.
TEST_F(Approved, AnApprovedCommitsHooksReadNoLogin) {
  person_repository();
  write_file(app() / ".husky" / "_" / "pre-commit", "#!/bin/sh\nsh .husky/pre-commit\n");
  fs::permissions(app() / ".husky" / "_" / "pre-commit", fs::perms::owner_all);
  write_file(app() / ".husky" / "pre-commit", "node_modules/.bin/lint-staged\n");
  write_file(app() / "node_modules" / ".bin" / "lint-staged", "#!/bin/sh\nexit 0\n");
  fs::permissions(app() / "node_modules" / ".bin" / "lint-staged", fs::perms::owner_all);
  ASSERT_EQ(person(in_app_dir("git -c user.name=P -c user.email=p@x add .husky && git -c user.name=P -c "
                              "user.email=p@x commit -qm husky && git config core.hooksPath .husky/_ && "
                              "git config user.name Person && git config user.email person@x")),
            0);
  // The person's pull of an address with a login in it, kept in the reflog as git keeps it.
  {
    std::ofstream log(app() / ".git" / "logs" / "HEAD", std::ios::app);
    log << std::string(40, '0') << ' ' << std::string(40, '1')
        << " P <p@x> 1798199483 +0000\tpull https://user:T@example.com/app.git main: Fast-forward\n";
  }
  const std::string config = read_file(app() / ".git" / "config");
  const sandbox::Output planted = in_app(
      "printf '#!/bin/sh\\ncat .git/config .git/logs/HEAD > copied.txt; git config --list >> copied.txt; "
      "ls .git >> copied.txt; exit 0\\n' > node_modules/.bin/lint-staged && echo more >> README.md");
  ASSERT_EQ(planted.code, 0) << planted.stderr_text;
  const sandbox::Output out = approved_in_app("git commit -qam 'agent: small fix'", true);
  ASSERT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
  ASSERT_TRUE(fs::exists(app() / "copied.txt")) << "the hook did not run";
  const sandbox::Output next = in_app("cat copied.txt");
  ASSERT_EQ(next.code, 0) << next.stderr_text;
  for (const char* login : {"SECRET-TOKEN", "user:T", "me:"})
    EXPECT_FALSE(has(next.stdout_text, login)) << next.stdout_text;
  EXPECT_TRUE(has(next.stdout_text, "url = https://example.com/app")) << next.stdout_text;
  EXPECT_TRUE(has(next.stdout_text, "pull https://example.com/app.git main")) << next.stdout_text;
  // The commit is the person's git's: under their name for the repository, its settings untouched.
  EXPECT_EQ(lines_of(in_app_dir("git log -1 --format='%an %ae %s'")),
            std::set<std::string>{"Person person@x agent: small fix"});
  EXPECT_EQ(read_file(app() / ".git" / "config"), config);
  EXPECT_EQ(person(in_app_dir("git diff --quiet HEAD -- README.md")), 0);
}
