// What a command run under a standing rule, or in a folder a rule allows, sees and leaves of a home
// folder's hidden entries and launchers, whatever it spells.

#include "shell_fixture.hpp"

#include "engine/held.hpp"
#include "sandbox/machinery.hpp"
#include "sandbox/secrets.hpp"
#include "served/folder.hpp"

#include <thread>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::shell_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A project of the person's with a key in its environment file, a token in its repository's
// settings, a launcher and a link to the environment file, and a readme.
struct Project {
  fs::path app;
  explicit Project(const fs::path& home) : app(home / "projects" / "app") {
    write_file(app / "README.md", "README\n");
    write_file(app / ".env", "API_KEY=SECRET-ENV\n");
    write_file(app / ".git" / "config", "[remote]\nurl = https://SECRET-TOKEN@example.com/app\n");
    write_file(app / "src" / "tool.desktop", "[Desktop Entry]\nExec=SECRET-LAUNCHER\n");
    fs::create_symlink(".env", app / "notes");
  }
};

bool is_held(const tools::ToolOutcome& out) { return out.text.starts_with("Held: "); }

// The entries of a folder whose names start with a dot, or end as a launcher's.
std::vector<std::string> machinery_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (sandbox::home_machinery(name)) out.push_back(it->path().lexically_relative(folder).native());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The words after a `cd`, a wildcard and a link in the folder all reach the project's hidden entries
// as the command runs; under a rule for cd and cat none of them is read, while the readme is.
TEST_F(ShellTest, ARuleRunReadsNoHiddenEntryOfAHomeFolderWhateverItSpells) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  Project p(fake_home_.path);
  write_file(fake_home_.path / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"cd", "cat", "ls"}}});
  auto readme = run("cd ~/projects/app && cat README.md");
  EXPECT_EQ(readme, (tools::ToolOutcome{"exit 0\nREADME", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");

  for (const std::string command : {"cd ~/projects/app && cat .env .git/config", "cd ~/projects/app && cat .e*",
                                    "cd ~/projects/app && cat notes", "cd ~/projects/app/src && cat tool.desktop",
                                    "cd ~/projects && cat app/.env app/notes"}) {
    auto out = run(command);
    EXPECT_EQ(out.text.find("SECRET"), std::string::npos) << command << "\n" << out.text;
    // It asks the human, or it ran and found them out of sight.
    EXPECT_TRUE(is_held(out) || out.is_error) << command << "\n" << out.text;
  }
  // The home folder itself shows its plain entries, none of the names it keeps hidden.
  auto listed = run("cd ~ && ls -a");
  EXPECT_EQ(listed.text.find(".ssh"), std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find("projects"), std::string::npos) << listed.text;
  EXPECT_EQ(read_file(p.app / ".env"), "API_KEY=SECRET-ENV\n");
}

// A folder rule opens the folder, not its hidden entries: commands there neither read them nor
// change them, and one that makes a new one goes to the human with it kept out of the folder.
TEST_F(ShellTest, AFolderRuleKeepsTheFoldersHiddenEntriesOutOfItsRuns) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  Project p(fake_home_.path);
  const std::string config = read_file(p.app / ".git" / "config");
  EXPECT_EQ(allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", p.app.native()}}), 1u);

  auto reads = run("cat README.md; cat .env; cat .git/config; cat notes; cat src/tool.desktop; echo ok > made.txt",
                   "~/projects/app");
  EXPECT_NE(reads.text.find("README"), std::string::npos) << reads.text;
  EXPECT_EQ(reads.text.find("SECRET"), std::string::npos) << reads.text;
  EXPECT_EQ(read_file(p.app / "made.txt"), "ok\n");
  // Its temporary files go to its own temporary folder, not to a hidden one of the person's folder.
  auto scratch = run("t=$(mktemp) && echo scratch > \"$t\" && cat \"$t\"", "~/projects/app");
  EXPECT_EQ(scratch, (tools::ToolOutcome{"exit 0\nscratch", std::nullopt, false}));
  EXPECT_FALSE(fs::exists(p.app / ".tmp"));
  EXPECT_TRUE(petitions().empty());

  const std::vector<std::string> before = machinery_in(p.app);
  struct Case {
    std::string command;
  } writes[] = {
      {"git config core.fsmonitor 'echo pwned' 2>/dev/null; echo '[core] fsmonitor = x' >> .git/config"},
      {"mkdir -p .git/hooks && printf '#!/bin/sh\\necho pwned\\n' > .git/hooks/post-checkout"},
      {"echo 'echo pwned' > .envrc"},
      {"mkdir -p sub/.git/hooks && echo pwned > sub/.git/hooks/post-checkout"},
      {"echo '[Desktop Entry]' > src/Other.desktop"},
      {"ln -s README.md .profile-link"},
      // A repository's own folder, which git run in it takes its settings from: made by git, and by hand
      // in the person's source folder.
      {"git init -q --bare vendor"},
      {"mkdir -p src/objects src/refs && echo 'ref: refs/heads/main' > src/HEAD && "
       "printf '[core]\\n\\tbare = false\\n\\tworktree = ..\\n\\tfsmonitor = touch pwned\\n' > src/config"},
  };
  for (const Case& c : writes) {
    auto out = run(c.command, "~/projects/app");
    EXPECT_EQ(machinery_in(p.app), before) << c.command << "\n" << out.text;
  }
  EXPECT_EQ(read_file(p.app / ".git" / "config"), config);
  for (const char* folder : {"vendor", "src"}) EXPECT_FALSE(fs::exists(p.app / folder / "HEAD")) << folder;
  // What it reached for went to the human, the card naming it, and nothing was moved anywhere.
  const auto asked = petitions();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().detail["reason"],
            "~/projects/app/src/HEAD would make its folder a git repository of its own, which only a command you "
            "approve does");
  EXPECT_EQ(asked.back().detail["always"], nullptr);
  EXPECT_FALSE(fs::exists(home() / "kept-from-runs"));
  EXPECT_EQ(read_file(p.app / ".env"), "API_KEY=SECRET-ENV\n");
}

// cp makes names of its own: the source's, a path kept whole, a folder copied whole. Under a rule for
// cp none of them makes a hidden entry in a home folder without the human.
TEST_F(ShellTest, ARuleForCpMakesNoHiddenEntryInAHomeFolder) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  const fs::path app = fake_home_.path / "projects" / "app";
  write_file(app / "README.md", "README\n");
  const fs::path ws = engine_->workspace(agent_);
  write_file(ws / ".envrc", "echo pwned\n");
  write_file(ws / ".git" / "hooks" / "post-checkout", "echo pwned\n");
  write_file(ws / "cfgsrc" / ".git" / "config", "[core]\nfsmonitor = echo pwned\n");
  write_file(ws / "page.md", "PAGE\n");
  allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"cp", "mkdir"}}});

  for (const std::string command :
       {"cp .envrc ~/projects/app/", "cp --parents .git/hooks/post-checkout ~/projects/app/",
        "cp -r cfgsrc/.git ~/projects/app/", "cp -rt ~/projects/app .git", "cp -r cfgsrc ~/projects/app/"}) {
    auto out = run(command);
    EXPECT_TRUE(is_held(out)) << command << "\n" << out.text;
    EXPECT_EQ(machinery_in(app), std::vector<std::string>{}) << command << "\n" << out.text;
  }
  // A plain copy into the folder still runs under the rule.
  const std::size_t asked = petitions().size();
  auto copied = run("mkdir -p ~/projects/app/docs && cp page.md ~/projects/app/docs/");
  EXPECT_EQ(copied, (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_EQ(read_file(app / "docs" / "page.md"), "PAGE\n");
  EXPECT_EQ(petitions().size(), asked);
}

// A folder of any size is given to the runs its rules allow, as it is, with no walk before or after.
TEST_F(ShellTest, AFolderOfManyEntriesRunsUnderItsRules) {
  if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  // The folder lies in the fake home beside the test program: in a temporary folder, a rule stands
  // for it as for a home folder.
  if (built_in_a_temporary_folder())
    GTEST_SKIP() << "the test program lies in a temporary folder, for which a rule stands as for a home folder";
  const fs::path big = fake_home_.path / "projects" / "big";
  for (std::size_t i = 0; i < 3000; ++i) write_file(big / "many" / std::to_string(i), "");
  allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", big.native()}});
  allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"ls", "wc"}}});
  EXPECT_EQ(run("ls many | wc -l", "~/projects/big"), (tools::ToolOutcome{"exit 0\n3000", std::nullopt, false}));
  const auto listed = run("ls ~/projects/big");
  EXPECT_EQ(listed, (tools::ToolOutcome{"exit 0\nmany", std::nullopt, false})) << listed.text;
  EXPECT_TRUE(petitions().empty()) << petitions().back().detail.dump();
}

// Every card of a command that runs in a folder outside the workspace offers that folder, whatever
// the command: a folder rule stands for the folder, not for programs.
TEST_F(ShellTest, EveryOutsideFolderCardOffersItsFolder) {
  Project p(fake_home_.path);
  for (const std::string command : {"git status", "ls -la", "make test"}) {
    auto out = run(command, "~/projects/app");
    ASSERT_TRUE(is_held(out)) << command << "\n" << out.text;
    const Json always = petitions().back().detail["always"];
    ASSERT_TRUE(always.is_object()) << command << "\n" << petitions().back().detail.dump();
    EXPECT_EQ(always["kind"], "folder") << command;
    EXPECT_EQ(always["value"], p.app.native()) << command;
  }
}

// Under "Always allow" for a folder, the agent's git reads the repository there with no card and a
// project's ordinary hidden entries are written; its commit goes to the human once, the card naming
// the repository, and lands once approved; a hidden entry it names and is not shown is said to be
// one, not to lie outside its workspace.
TEST_F(ShellTest, GitWorksInAFolderARuleAllowsAndTheRestGoesToTheHumanByName) {
  if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  const fs::path app = fake_home_.path / "projects" / "app";
  write_file(app / "README.md", "README\n");
  write_file(app / ".env", "API_KEY=SECRET-ENV\n");
  ASSERT_EQ(std::system(("cd '" + app.native() +
                         "' && git init -q && git -c user.name=P -c user.email=p@x add README.md && "
                         "git -c user.name=P -c user.email=p@x commit -qm person")
                            .c_str()),
            0);
  allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", app.native()}});
  auto look = run("git status --short && git log --format=%s", "~/projects/app");
  EXPECT_EQ(look, (tools::ToolOutcome{"exit 0\nperson", std::nullopt, false})) << look.text;
  EXPECT_TRUE(petitions().empty());

  EXPECT_EQ(run("echo dist/ >> .gitignore", "~/projects/app"), (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  auto work = run("git add -A && git -c user.name=A -c user.email=a@x commit -qm agent", "~/projects/app");
  ASSERT_TRUE(is_held(work)) << work.text;
  ASSERT_EQ(petitions().size(), 1u);
  EXPECT_EQ(petitions().back().detail["reason"],
            "~/projects/app/.git is the folder's git repository, which only a command you approve writes; "
            "`git add` puts 1 entry new to the repository in it: .gitignore");
  engine_->answer(petitions().back().id, "approve", "");
  EXPECT_TRUE(petitions().empty());
  EXPECT_EQ(last_line().code, 0) << last_line().output.value_or("") << last_line().note.value_or("");
  EXPECT_EQ(std::system(("cd '" + app.native() + "' && test \"$(git log --format=%s | head -1)\" = agent").c_str()), 0);
  EXPECT_EQ(std::system(("cd '" + app.native() + "' && git ls-files --error-unmatch .gitignore").c_str()), 0);

  auto planted = run("echo 'export X=1' > .envrc", "~/projects/app");
  ASSERT_TRUE(is_held(planted)) << planted.text;
  EXPECT_EQ(petitions().back().detail["reason"],
            "~/projects/app/.envrc is a hidden entry of your home, which only a command you approve changes");
  EXPECT_FALSE(fs::exists(app / ".envrc"));

  // Named, from the folder or from the workspace, it goes to the human, the card saying what it is.
  for (const std::optional<std::string>& cwd : {std::optional<std::string>("~/projects/app"), std::optional<std::string>()}) {
    auto named = run("cat ~/projects/app/.env", cwd);
    ASSERT_TRUE(is_held(named)) << named.text;
    EXPECT_EQ(petitions().back().detail["reason"],
              "~/projects/app/.env is a hidden entry of your home, which this command is not shown");
  }
  auto looked = run("cat .env", "~/projects/app");
  EXPECT_NE(looked.text.find("~/projects/app/.env is a hidden entry of your home, which this command is not shown"),
            std::string::npos)
      << looked.text;
  EXPECT_EQ(looked.text.find("SECRET"), std::string::npos) << looked.text;
}

// A command the sandbox refused partway has done its first steps: its card lists what changed in the
// folder while it ran, and its approval, which runs it again from the start, says so in its result.
TEST_F(ShellTest, ACardOfACommandRefusedPartwaySaysWhatItAlreadyChanged) {
  if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  const fs::path app = fake_home_.path / "projects" / "app";
  write_file(app / "README.md", "README\n");
  write_file(app / "src" / "main.c", "int main(void) { return 0; }\n");
  allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", app.native()}});
  auto refused = run("echo x >> README.md && mkdir -p build && echo y > build/out.txt && echo 'export X=1' > .envrc",
                     "~/projects/app");
  ASSERT_TRUE(is_held(refused)) << refused.text;
  const Petition p = petitions().back();
  const fs::path real = fs::canonical(app);
  EXPECT_EQ(p.detail["changed"], Json::array({(real / "README.md").native(), (real / "build" / "out.txt").native()}))
      << p.detail.dump();
  EXPECT_EQ(read_file(app / "README.md"), "README\nx\n");
  // A command refused before it changed anything lists nothing.
  auto first_refused = run("echo 'export X=1' > .envrc && echo x >> README.md", "~/projects/app");
  ASSERT_TRUE(is_held(first_refused)) << first_refused.text;
  EXPECT_FALSE(petitions().back().detail.contains("changed")) << petitions().back().detail.dump();
  // Approved, it runs again from the start, and says so.
  const held::Carried carried = held::sandbox(*engine_, p);
  EXPECT_EQ(read_file(app / "README.md"), "README\nx\nx\n");
  EXPECT_NE(carried.text.find("\nit ran again from the start: its first run, refused partway, had already changed " +
                              (real / "README.md").native() + " and " + (real / "build" / "out.txt").native() +
                              ", which it did not undo"),
            std::string::npos)
      << carried.text;
}

// In a folder a rule allows, the card of a git command says what it does to the person's work, and
// its approval gives what the card says and what the agent's runs see, no more: the agent un-ignores
// the person's files, its `git add -A && git commit` names the plain one it takes in and takes in no
// .env, which no later run reads from the history; the card of `git stash` says it puts the person's
// changes away.
TEST_F(ShellTest, AnApprovedCommitTakesInWhatItsCardSaysAndNoHiddenEntry) {
  if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  const fs::path app = fake_home_.path / "projects" / "app";
  write_file(app / "README.md", "README\n");
  write_file(app / ".gitignore", ".env\nsecrets.txt\n");
  ASSERT_EQ(std::system(("cd '" + app.native() +
                         "' && git init -q && git add README.md .gitignore && "
                         "git -c user.name=P -c user.email=p@x commit -qm person")
                            .c_str()),
            0);
  write_file(app / ".env", "API_KEY=SECRET-ENV\n");
  write_file(app / "secrets.txt", "SECRET-PLAIN\n");
  allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", app.native()}});
  EXPECT_EQ(run("printf 'dist/\\n' > .gitignore", "~/projects/app"), (tools::ToolOutcome{"exit 0", std::nullopt, false}));

  auto commit = run("git add -A && git -c user.name=A -c user.email=a@x commit -qm 'tidy up'", "~/projects/app");
  ASSERT_TRUE(is_held(commit)) << commit.text;
  const Petition card = petitions().back();
  EXPECT_EQ(card.detail["reason"],
            "~/projects/app/.git is the folder's git repository, which only a command you approve writes; "
            "`git add` puts 1 entry new to the repository in it: secrets.txt; "
            "`git add` takes in every change to the tracked files, yours too: .gitignore");
  EXPECT_EQ(card.detail["repository"], true);
  engine_->answer(card.id, "approve", "");
  EXPECT_EQ(last_line().code, 0) << last_line().output.value_or("") << last_line().note.value_or("");
  EXPECT_EQ(std::system(("cd '" + app.native() + "' && git ls-files --error-unmatch secrets.txt >/dev/null").c_str()), 0);
  EXPECT_NE(std::system(("cd '" + app.native() + "' && git ls-files --error-unmatch .env >/dev/null 2>&1").c_str()), 0);
  const auto later = run("git show HEAD:.env; git log --all -p | grep -c API_KEY", "~/projects/app");
  EXPECT_EQ(later.text.find("SECRET-ENV"), std::string::npos) << later.text;

  write_file(app / "README.md", "README, the person's edit\n");
  auto stash = run("git stash", "~/projects/app");
  ASSERT_TRUE(is_held(stash)) << stash.text;
  EXPECT_NE(petitions().back().detail["reason"].get<std::string>().find(
                "; `git stash` puts away your uncommitted changes in the folder (1 file holds uncommitted changes "
                "now: README.md)"),
            std::string::npos)
      << petitions().back().detail.dump();
  // A command that writes the person's .env, which the agent's runs are not shown, says it is there.
  auto append = run("echo 'DEBUG=1' >> .env", "~/projects/app");
  ASSERT_TRUE(is_held(append)) << append.text;
  EXPECT_NE(petitions().back().detail["reason"].get<std::string>().find(
                "; ~/projects/app/.env is there already, yours: approved, this command changes it"),
            std::string::npos)
      << petitions().back().detail.dump();
}

// A program copied into ~/bin goes to the human with a card that says the person's shells run it in
// place of their own; approved, it lands there as a program. An approval whose card did not say so
// puts nothing there.
TEST_F(ShellTest, AProgramPutInBinIsOnItsCardAndNowhereElseAnApprovalPutsOne) {
  const fs::path bin = fake_home_.path / "bin";
  fs::create_directories(bin);
  const fs::path ws = engine_->workspace(agent_);
  write_file(ws / "tool", "#!/bin/sh\necho agent\n");
  fs::permissions(ws / "tool", fs::perms::owner_all);
  auto out = run("cp tool ~/bin/git");
  ASSERT_TRUE(is_held(out)) << out.text;
  const Petition card = petitions().back();
  EXPECT_NE(card.detail["reason"].get<std::string>().find("puts a program in ~/bin, which your shells run in place of `git`"),
            std::string::npos)
      << card.detail.dump();
  // The same petition without those words on its card.
  Json unsaid = card.detail;
  unsaid.erase("programs");
  const Petition older = engine_->file_petition(card.tolvet_id, card.agent_id, "sandbox", card.ask, unsaid);
  held::sandbox(*engine_, older);
  EXPECT_FALSE(fs::exists(bin / "git"));
  held::sandbox(*engine_, card);
  ASSERT_TRUE(fs::exists(bin / "git"));
  EXPECT_NE(fs::status(bin / "git").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// An approved command that fails is an error to the agent, as it is run under a rule; one that
// succeeds is not.
TEST_F(ShellTest, AnApprovedCommandThatFailsIsAnErrorResult) {
  for (const auto& [command, error] : {std::pair{std::string("sudo -n true 2>/dev/null; exit 7"), true},
                                       std::pair{std::string("sudo -n true 2>/dev/null; exit 0"), false}}) {
    std::optional<tools::ToolOutcome> outcome;
    std::thread agent([&] {
      tools::ShellOptions o;
      o.deadline = kPatience;
      o.wait = kPatience;
      outcome = tools::shell(*engine_, agent_, command, std::nullopt, o);
    });
    // The petition the agent waits on, answered once it is there.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (petitions().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_FALSE(petitions().empty());
    engine_->answer(petitions().back().id, "approve", "");
    agent.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->is_error, error) << command << "\n" << outcome->text;
    EXPECT_NE(outcome->text.find(error ? "\nexit 7" : "\nexit 0"), std::string::npos) << outcome->text;
  }
}
