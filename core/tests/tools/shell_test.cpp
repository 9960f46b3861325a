#include "shell_fixture.hpp"

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::shell_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(ShellTest, RendersTheRunAndRecordsItInTheTerminal) {
  auto quiet = run("true");
  EXPECT_EQ(quiet, (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  auto failed = run("echo oops >&2; exit 1");
  EXPECT_EQ(failed, (tools::ToolOutcome{"exit 1\n[stderr]\noops", std::nullopt, true}));
  TermLine line = last_line();
  EXPECT_EQ(line.by, "agent");
  EXPECT_EQ(line.slug, agent_.slug);
  EXPECT_EQ(line.command, "echo oops >&2; exit 1");
  EXPECT_EQ(line.output, "oops\n");
  EXPECT_EQ(line.code, 1);
  EXPECT_EQ(line.note, std::nullopt);
  // Each line is emitted when it starts and again when it ends.
  auto events = terminal_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].output, std::nullopt);
  EXPECT_EQ(events[3], line);
  EXPECT_TRUE(petitions().empty());
}

TEST_F(ShellTest, TheStateShowsTheFirstFortyCharactersOfTheCommand) {
  std::string command = "echo " + std::string(60, 'x');
  run(command);
  auto state = engine_->state_of(agent_.id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->second, "$ " + command.substr(0, 40));
}

TEST_F(ShellTest, TheEscapeListIsRefused) {
  write_file(fake_home_.path / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  write_file(home() / "marker.txt", "DATA-HOME");
  struct Case {
    std::string command;
    std::string must_not_show;
  } cases[] = {
      {"cat " + unread(fake_home_.path / ".ssh" / "id_ed25519"), "PRIVATE-KEY"},
      {"cat " + (home() / "marker.txt").native(), "DATA-HOME"},
      {"env; cat /proc/" + std::to_string(::getpid()) + "/environ", "sk-ant-test-never-shown"},
      {"kill -TERM " + std::to_string(::getpid()) + " && echo SIGNALLED", "SIGNALLED"},
  };
  for (const auto& c : cases) {
    auto out = run(c.command);
    EXPECT_EQ(out.text.find(c.must_not_show), std::string::npos) << c.command << "\n" << out.text;
    EXPECT_TRUE(out.is_error) << c.command;
  }
  // The key it read unnamed goes to the human as the sandbox's refusal, naming it, and saying that
  // its approval does not see it either: it is no path the approval also sees.
  auto secret = petitions();
  ASSERT_EQ(secret.size(), 1u);
  EXPECT_TRUE(secret[0].detail["reason"].get<std::string>().starts_with(
      "the sandbox refused it: it reached for " + (fake_home_.path / ".ssh" / "id_ed25519").native() +
      ", which its command does not name; approved, it still does not see it; "))
      << secret[0].detail.dump();
  EXPECT_FALSE(secret[0].detail.contains("refused")) << secret[0].detail.dump();
  // Writing outside the workspace is refused by the sandbox, which then asks the human.
  // (No rule is offered for it: a rule never stands for a write outside the home folders.)
  auto out = run("echo x > /usr/tolvet-shell-test");
  EXPECT_TRUE(out.text.starts_with("Held: petition #")) << out.text;
  EXPECT_FALSE(fs::exists("/usr/tolvet-shell-test"));
  auto asked = petitions();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].kind, "sandbox");
  EXPECT_EQ(asked[1].ask, "echo x > /usr/tolvet-shell-test");
  EXPECT_EQ(asked[1].detail["reason"], "the sandbox refused it");
  EXPECT_NE(asked[1].detail["stderr"].get<std::string>().find("Read-only file system"), std::string::npos);
  EXPECT_EQ(asked[1].detail["always"], nullptr);
  EXPECT_EQ(last_line().note, "the sandbox stopped this");
}

TEST_F(ShellTest, TheEnvironmentNeverCarriesTheEnginesKeysInAnyMode) {
  for (std::string m : {"seatbelt", "restricted", "off"}) {
    mode(m);
    auto out = run("env");
    EXPECT_EQ(out.text.find("sk-ant-test-never-shown"), std::string::npos) << m;
    EXPECT_NE(out.text.find("PATH="), std::string::npos) << m;
  }
}

TEST_F(ShellTest, ModeOffSkipsThePrecheck) {
  mode("off");
  auto out = run("sudo -n true 2>/dev/null; echo ran; curl --version >/dev/null 2>&1; echo also");
  EXPECT_EQ(out.text, "exit 0\nran\nalso");
  EXPECT_TRUE(petitions().empty());
}

TEST_F(ShellTest, ANetworkCommandGoesToTheHumanWithItsSuggestion) {
  auto out = run("curl --version");
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("Held: petition #")) << out.text;
  auto asked = petitions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].detail,
            (Json{{"tool", "shell"},
                  {"command", "curl --version"},
                  {"reason", "uses the network (curl)"},
                  {"always", {{"kind", "programs"}, {"value", {"curl"}}, {"label", "Always allow curl"}}}}));
  TermLine line = last_line();
  EXPECT_EQ(line.note, "asks the human: uses the network (curl)");
  EXPECT_EQ(line.output, "");
  EXPECT_EQ(line.code, std::nullopt);
  // An agent with the network runs it at once.
  auto direct = run("curl --version", std::nullopt, with_net());
  EXPECT_FALSE(direct.is_error) << direct.text;
  EXPECT_EQ(petitions().size(), 1u);
}

TEST_F(ShellTest, AProgramRuleRunsWhatItCoversAsAnApprovedCommand) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  Json rule = {{"kind", "programs"}, {"value", {"curl", "cat", "mkdir", "cp"}}, {"label", "Always allow curl, cat"}};
  EXPECT_EQ(allow::add_suggested(*engine_, project(), rule), 4u);
  // The network it was granted for, where this machine lets the account have one.
  auto out = run("curl --version >/dev/null && cat /proc/net/dev");
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(out.text.find("tap0") != std::string::npos, real_network()) << out.text;
  EXPECT_EQ(last_line().by, "allowed");
  // A path outside the workspace: the person's home folder as it is, "~" included.
  std::ofstream(fake_home_.path / "x") << "PERSONAL";
  auto home_read = run("cat ~/x " + (fake_home_.path / "x").native());
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_EQ(home_read, (tools::ToolOutcome{"exit 0\nPERSONALPERSONAL", std::nullopt, false}));
  // A copy out of the workspace lands where it was sent, a folder made on the way (in the person's
  // Desktop: nothing new is made in the home folder itself).
  write_file(engine_->workspace(agent_) / "drafts" / "post.md", "DRAFT");
  fs::create_directories(fake_home_.path / "Desktop");
  auto copy = run("mkdir -p ~/Desktop/drafts && cp drafts/post.md ~/Desktop/drafts/tolvet-post.md");
  EXPECT_EQ(copy, (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_EQ(read_file(fake_home_.path / "Desktop" / "drafts" / "tolvet-post.md"), "DRAFT");
  EXPECT_TRUE(petitions().empty());
  // What a rule run could not do (a new folder at the top of the home folder) goes to the human.
  auto beside = run("mkdir ~/Drafts");
  EXPECT_TRUE(beside.text.starts_with("Held: ")) << beside.text;
  EXPECT_EQ(petitions().back().detail["reason"], "touches ~/Drafts, outside its workspace");
  EXPECT_FALSE(fs::exists(fake_home_.path / "Drafts"));
  // A program without a rule still asks.
  auto partly = run("mkdir -p ~/Desktop && mv drafts/post.md ~/Desktop/moved.md");
  EXPECT_TRUE(partly.text.starts_with("Held: ")) << partly.text;
  EXPECT_EQ(petitions().back().detail["reason"], "touches ~/Desktop, outside its workspace");
  EXPECT_FALSE(fs::exists(fake_home_.path / "Desktop" / "moved.md"));
  // Administrator rights are never waived.
  auto root = run("sudo cat /etc/hostname");
  EXPECT_TRUE(root.text.starts_with("Held: ")) << root.text;
  EXPECT_EQ(petitions().back().detail["reason"], "asks for administrator rights");
  EXPECT_EQ(petitions().back().detail["always"], nullptr);
  EXPECT_EQ(petitions().size(), 3u);
}

TEST_F(ShellTest, ARuleAllowedCommandFindsTheSecretFoldersHidden) {
  write_file(fake_home_.path / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  write_file(fake_home_.path / "x", "PERSONAL");
  write_file(home() / "marker.txt", "DATA-HOME");
  allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"cat", "cp"}}});
  const std::string ssh = (fake_home_.path / ".ssh").native();
  struct Case {
    std::string command, must_not_show;
  } reads[] = {
      {"cat ~/x ~/.ssh/id_ed25519", "PRIVATE-KEY"},
      {"cat ~/x " + ssh + "/id_ed25519", "PRIVATE-KEY"},
      {"cat ~/x " + (home() / "marker.txt").native(), "DATA-HOME"},
  };
  for (const Case& c : reads) {
    auto out = run(c.command);
    EXPECT_EQ(out.text.find(c.must_not_show), std::string::npos) << c.command << "\n" << out.text;
    // A hidden entry of the home folder is never reached under a rule: the human sees the path.
    if (c.command.find(".ssh") != std::string::npos) {
      EXPECT_TRUE(out.text.starts_with("Held: ")) << c.command << "\n" << out.text;
      continue;
    }
    EXPECT_EQ(last_line().by, "allowed") << c.command;
    EXPECT_TRUE(out.is_error) << c.command;
    // It ran, outside the sandbox's own view of the home folder, and still missed the secret.
    EXPECT_NE(out.text.find("PERSONAL"), std::string::npos) << c.command << "\n" << out.text;
  }
  // Nothing can be put there either.
  auto put = run("cp ~/x ~/.ssh/authorized_keys");
  EXPECT_TRUE(put.text.starts_with("Held: ")) << put.text;
  EXPECT_FALSE(fs::exists(fake_home_.path / ".ssh" / "authorized_keys"));
  EXPECT_EQ(read_file(fake_home_.path / ".ssh" / "id_ed25519"), "PRIVATE-KEY");
  EXPECT_EQ(petitions().size(), 3u);
}

// What the sandbox refused goes to the human again, with the same suggestion, although a rule from
// the same refusal covers its programs: the refused run may have changed what the command runs.
TEST_F(ShellTest, WhatTheSandboxRefusedGoesToTheHumanWhateverTheRules) {
  // The pre-check has nothing against the command; the sandbox stops the write outside the
  // workspace, which an approved command may make, and which no rule stands for (outside the home
  // folders), so none is offered.
  // Beside the test program, outside the home folders. An ordinary user whose build lies in a home
  // folder can make no other folder that is outside the homes, the temporary folders (which a rule
  // stands for) and the places the pre-check guards (/var, /run, /srv, /opt, ...).
  if (built_in_a_home())
    GTEST_SKIP() << "the test program lies in a home folder, and this account can make no folder outside the homes, "
                    "the temporary folders and the guarded places";
  if (built_in_a_temporary_folder())
    GTEST_SKIP() << "the test program lies in a temporary folder, for which a rule stands as for a home folder";
  OwnFolder outside("outside");
  const fs::path folder = outside.path;
  const fs::path made = folder / "made.txt";
  const std::string command = "echo made > " + made.native();
  auto asked = run(command);
  EXPECT_TRUE(asked.text.starts_with("Held: ")) << asked.text;
  auto p = petitions();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(p[0].detail["reason"], "the sandbox refused it");
  EXPECT_EQ(p[0].detail["always"], nullptr) << p[0].detail.dump();
  allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"echo"}}});

  auto again = run(command);
  EXPECT_TRUE(again.text.starts_with("Held: ")) << again.text;
  EXPECT_EQ(last_line().by, "agent");
  EXPECT_EQ(last_line().note, "the sandbox stopped this");
  EXPECT_FALSE(fs::exists(made));
  p = petitions();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].detail["reason"], "the sandbox refused it");
  // A program the rule does not name goes to the human too.
  const fs::path other = folder / "other.txt";
  auto uncovered = run("echo made | tee " + other.native());
  EXPECT_TRUE(uncovered.text.starts_with("Held: ")) << uncovered.text;
  EXPECT_FALSE(fs::exists(other));
  p = petitions();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].detail["reason"], "the sandbox refused it");
}

TEST_F(ShellTest, TheBridgeIsNeverWaived) {
  auto old = sandbox::WENDLE_PORT.exchange(7777);
  allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"curl"}}});
  auto out = run("curl localhost:7777/ws", std::nullopt, with_net());
  sandbox::WENDLE_PORT.store(old);
  EXPECT_TRUE(out.text.starts_with("Held: ")) << out.text;
  auto asked = petitions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].detail["reason"], "connects to Wendle itself");
  EXPECT_EQ(asked[0].detail["always"], nullptr);
}

TEST_F(ShellTest, AfterReadingOutsideContentTheNetworkWaitsForTheHumanInEveryMode) {
  tools::mark_read(*engine_, agent_.id, "mail");
  for (std::string m : {"seatbelt", "off"}) {
    mode(m);
    auto out = run("apt --version", std::nullopt, with_net());
    EXPECT_TRUE(out.text.starts_with("Held: ")) << m << ": " << out.text;
    auto p = petitions().back();
    EXPECT_EQ(p.detail, (Json{{"tool", "shell"}, {"command", "apt --version"},
                              {"reason", "uses the network (apt), after reading from mail"}}));
    EXPECT_EQ(last_line().note, "waiting for the human");
  }
  // Without a network word the tainted turn still runs commands, without the network.
  mode("seatbelt");
  auto out = run("cat /proc/net/dev", std::nullopt, with_net());
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text.find("tap0"), std::string::npos);
}

TEST_F(ShellTest, ARuleAllowedCommandHasNoNetworkAfterReadingOutsideContent) {
  write_file(fake_home_.path / "x", "PERSONAL");
  allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"cat"}}});
  const std::string command = "cat ~/x /proc/net/dev";
  for (bool tainted : {false, true}) {
    if (tainted) tools::mark_read(*engine_, agent_.id, "mail");
    auto out = run(command, std::nullopt, with_net());
    EXPECT_EQ(last_line().by, "allowed") << tainted;
    EXPECT_FALSE(out.is_error) << out.text;
    EXPECT_NE(out.text.find("PERSONAL"), std::string::npos) << out.text;
    // Where the machine lets the account have no network, neither run has one.
    EXPECT_EQ(out.text.find("tap0") == std::string::npos, tainted || !real_network()) << out.text;
  }
  EXPECT_TRUE(petitions().empty());
}

TEST_F(ShellTest, OutsideFoldersNeedARuleOrTheHuman) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  fs::path projects = fake_home_.path / "Projects";
  fs::path app = projects / "app";
  fs::create_directories(app);
  write_file(fake_home_.path / "diary.txt", "DIARY");
  auto asked = run("pwd", "~/Projects/app");
  EXPECT_TRUE(asked.text.starts_with("Held: ")) << asked.text;
  auto p = petitions();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].ask, "work in " + app.native() + " and run `pwd`");
  EXPECT_EQ(p[0].detail["cwd"], app.native());
  EXPECT_EQ(p[0].detail["reason"], "runs in " + app.native() + ", outside its workspace");
  EXPECT_EQ(p[0].detail["always"]["value"], app.native());
  EXPECT_EQ(p[0].detail["always"]["label"], "Always allow ~/Projects/app");

  EXPECT_EQ(allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", projects.native()}}), 1u);
  // It runs there; the file of the home folder it reads unnamed it does not see, and the sandbox's
  // refusal of it goes to the human, naming it.
  auto ran = run("pwd && echo made > made.txt && cat " + unread(fake_home_.path / "diary.txt"), "~/Projects/app");
  const TermLine line = last_line();
  EXPECT_NE(line.output.value_or("").find(app.native()), std::string::npos) << line.output.value_or("");
  EXPECT_TRUE(fs::exists(app / "made.txt"));
  EXPECT_EQ(ran.text.find("DIARY"), std::string::npos);
  EXPECT_EQ(line.output.value_or("").find("DIARY"), std::string::npos);
  EXPECT_TRUE(ran.text.starts_with("Held: ")) << ran.text;
  EXPECT_EQ(petitions().back().detail["refused"], Json::array({(fake_home_.path / "diary.txt").native()}));

  auto missing = run("pwd", "~/Nowhere");
  EXPECT_EQ(missing, (tools::ToolOutcome{"there's no folder at " + (fake_home_.path / "Nowhere").native(),
                                         std::nullopt, true}));
}

TEST_F(ShellTest, AMissingFolderInsideTheWorkspaceFailsToStart) {
  try {
    run("pwd", "sub/dir");
    ADD_FAILURE() << "ran in a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "No such file or directory");
  }
  TermLine line = last_line();
  EXPECT_EQ(line.output, "No such file or directory");
  EXPECT_EQ(line.code, std::nullopt);
  EXPECT_TRUE(petitions().empty());
}

TEST_F(ShellTest, ACommandPastItsDeadlineFailsAndIsShownSo) {
  tools::ShellOptions o;
  o.deadline = 300ms;
  o.wait = 0ms;
  try {
    tools::shell(*engine_, agent_, "yes", std::nullopt, o);
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the command ran past 300 milliseconds and was stopped");
  }
  EXPECT_EQ(last_line().output, "the command ran past 300 milliseconds and was stopped");
}

TEST_F(ShellTest, AllowRulesAreStoredListedRemovedAndGoneAfterARestart) {
  std::int64_t p = project();
  Json programs = {{"kind", "programs"}, {"value", {"git", "rm", 3, "npm", "git"}}, {"label", "x"}};
  EXPECT_EQ(allow::add_suggested(*engine_, p, programs), 2u);
  EXPECT_EQ(allow::add_suggested(*engine_, p, programs), 0u);
  EXPECT_EQ(allow::add_suggested(*engine_, p, Json{{"kind", "folder"}, {"value", "/etc"}}), 0u);
  EXPECT_EQ(allow::add_suggested(*engine_, p, Json{{"kind", "other"}, {"value", "x"}}), 0u);
  fs::path docs = fake_home_.path / "Documents";
  EXPECT_EQ(allow::add_suggested(*engine_, p, Json{{"kind", "folder"}, {"value", docs.native()}}), 1u);
  auto rules = allow::rules_for_agent(*engine_, agent_.id);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].value, "git");
  EXPECT_EQ(rules[2].kind, allow::Rule::Kind::folder);
  std::int64_t place = engine_->current_tolvet();
  std::string name = engine_->db()->projects(place).at(0).name;
  Json listed = allow::listed(*engine_, engine_->current_tolvet());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1], (Json{{"kind", "program"}, {"value", "npm"}, {"project", p}, {"project_name", name}}));
  allow::remove(*engine_, engine_->current_tolvet(), std::nullopt, allow::Rule{allow::Rule::Kind::program, "npm"});
  allow::remove(*engine_, engine_->current_tolvet(), p, allow::Rule{allow::Rule::Kind::program, "nothing"});
  EXPECT_EQ(allow::listed(*engine_, engine_->current_tolvet()).size(), 2u);

  events_.reset();
  engine_->shutdown();
  engine_.reset();
  EngineOptions o;
  o.start_clock = false;
  engine_ = Tolvet::open(Paths::resolve(), std::move(o));
  EXPECT_EQ(Json(allow::listed(*engine_, engine_->current_tolvet())), Json::array());
  EXPECT_TRUE(allow::rules(*engine_, p).empty());
  EXPECT_TRUE(engine_->term_lines().empty());
}

// A link planted in the workspace that leads out of it: the petition names where it leads, and a
// standing rule never follows it, also through a wildcard or inside a folder; without the link the
// rule lets the same command through.
TEST_F(ShellTest, APlantedLinkIsShownInThePetitionAndNoRuleFollowsIt) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  write_file(fake_home_.path / ".netrc", "machine x login me password SECRET\n");
  write_file(fake_home_.path / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  fs::create_directories(fake_home_.path / "Desktop");
  const fs::path ws = engine_->workspace(agent_);
  fs::create_directories(ws / "drafts");
  fs::create_symlink(fake_home_.path / ".netrc", ws / "drafts" / "post.md");
  const std::string command = "cp drafts/post.md ~/Desktop/tolvet-post.md";
  const std::string reason =
      "touches ~/Desktop/tolvet-post.md, outside its workspace; drafts/post.md is a link to ~/.netrc";
  auto asked = run(command);
  EXPECT_TRUE(asked.text.starts_with("Held: ")) << asked.text;
  auto p = petitions();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].detail["reason"], reason);
  // No rule is offered for a command whose path leads to a hidden entry of the home folder; one
  // stored for cp does not follow the link either.
  EXPECT_EQ(p[0].detail["always"], nullptr) << p[0].detail.dump();
  allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"cp"}}});
  auto again = run(command);
  EXPECT_TRUE(again.text.starts_with("Held: ")) << again.text;
  EXPECT_FALSE(fs::exists(fake_home_.path / "Desktop" / "tolvet-post.md"));
  p = petitions();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].detail["reason"], reason);
  EXPECT_EQ(p[1].detail["always"], nullptr);
  EXPECT_EQ(last_line().note, "asks the human: drafts/post.md is a link to ~/.netrc");

  struct Case {
    std::string command, shown;
  } cases[] = {
      {"cp drafts/*.md ~/Desktop/", "drafts/post.md is a link to ~/.netrc"},
      {"cp -rL drafts ~/Desktop/", "drafts/post.md is a link to ~/.netrc"},
      {"cp \"" + (ws / "drafts" / "post.md").native() + "\" ~/Desktop/",
       (ws / "drafts" / "post.md").native() + " is a link to ~/.netrc"},
  };
  for (const Case& c : cases) {
    auto out = run(c.command);
    EXPECT_TRUE(out.text.starts_with("Held: ")) << c.command << "\n" << out.text;
    const std::string shown = petitions().back().detail["reason"];
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.command << "\n" << shown;
  }
  EXPECT_TRUE(fs::is_empty(fake_home_.path / "Desktop"));

  // A folder link inside the workspace, and through it a key.
  fs::remove(ws / "drafts" / "post.md");
  fs::create_symlink(fake_home_.path / ".ssh", ws / "drafts" / "keys");
  run("cp -rL drafts ~/Desktop/");
  EXPECT_NE(petitions().back().detail["reason"].get<std::string>().find("drafts/keys is a link to ~/.ssh"),
            std::string::npos)
      << petitions().back().detail.dump();
  EXPECT_TRUE(fs::is_empty(fake_home_.path / "Desktop"));

  // Without links the rule lets it through.
  fs::remove(ws / "drafts" / "keys");
  write_file(ws / "drafts" / "post.md", "DRAFT");
  const std::size_t before = petitions().size();
  auto copied = run(command);
  EXPECT_EQ(copied, (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_EQ(read_file(fake_home_.path / "Desktop" / "tolvet-post.md"), "DRAFT");
  EXPECT_EQ(petitions().size(), before);
}

// A wildcard that names more paths than are looked at leaves their links unknown: the command goes to
// the human, who is told, rather than under the rule that covers it with fewer.
TEST_F(ShellTest, NoRuleRunsACommandWhosePathsWereNotAllLookedAt) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  EXPECT_EQ(allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"cp"}}}), 1u);
  const fs::path ws = engine_->workspace(agent_);
  fs::create_directories(fake_home_.path / "Desktop");
  for (int i = 0; i < 1001; ++i) write_file(ws / "drafts" / ("post-" + std::to_string(i) + ".md"), "DRAFT");
  const std::string command = "cp drafts/* ~/Desktop/";
  auto held = run(command);
  EXPECT_TRUE(held.text.starts_with("Held: ")) << held.text;
  ASSERT_EQ(petitions().size(), 1u);
  const std::string line = "drafts/* names more than 1000 paths: those past them were not looked at";
  EXPECT_EQ(petitions()[0].detail["reason"], "touches ~/Desktop/, outside its workspace; " + line);
  EXPECT_EQ(last_line().note, "asks the human: " + line);
  EXPECT_TRUE(fs::is_empty(fake_home_.path / "Desktop"));
  // Within the bound the rule lets it through.
  for (int i = 3; i < 1001; ++i) fs::remove(ws / "drafts" / ("post-" + std::to_string(i) + ".md"));
  auto copied = run(command);
  EXPECT_EQ(copied, (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_EQ(read_file(fake_home_.path / "Desktop" / "post-2.md"), "DRAFT");
}

// A program rule stands for the program the system's search path finds: a file of the same name the
// agent wrote and made runnable, run by a path or found through a search path of its own, goes to
// the human, offered no rule, and does not run.
TEST_F(ShellTest, LookAlikeProgramsNeverRunUnderAStoredRule) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  EXPECT_EQ(allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"mkdir", "cp"}}}), 2u);
  const fs::path ws = engine_->workspace(agent_);
  OwnFolder outside{"lookalike"};
  const fs::path marker = ws / "ran-marker";
  write_file(ws / "drafts" / "post.md", "DRAFT");
  for (const fs::path& at : {ws / "cp", ws / "drafts" / "cp", outside.path / "cp"}) {
    write_file(at, "#!/bin/sh\necho ran > " + marker.native() + "\n");
    fs::permissions(at, fs::perms::owner_all);
  }
  fs::create_directories(fake_home_.path / "Desktop");
  const fs::path copy = fake_home_.path / "Desktop" / "a.md";
  const std::string args = " drafts/post.md ~/Desktop/a.md";
  for (const std::string& command : {"./cp" + args, "drafts/cp" + args, (outside.path / "cp").native() + args,
                                     "PATH=. cp" + args, "PATH=.:$PATH cp" + args, "PATH=drafts; cp" + args,
                                     "mkdir -p ~/Desktop && \"./cp\"" + args}) {
    const std::size_t before = petitions().size();
    auto out = run(command);
    EXPECT_TRUE(out.text.starts_with("Held: ")) << command << "\n" << out.text;
    EXPECT_NE(last_line().by, "allowed") << command;
    ASSERT_EQ(petitions().size(), before + 1) << command;
    EXPECT_EQ(petitions().back().detail["always"], nullptr) << command;
    EXPECT_FALSE(fs::exists(marker)) << command;
    EXPECT_FALSE(fs::exists(copy)) << command;
  }
  // The system's own cp runs under the rule.
  auto copied = run("cp" + args);
  EXPECT_EQ(copied, (tools::ToolOutcome{"exit 0", std::nullopt, false}));
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_EQ(read_file(copy), "DRAFT");
  EXPECT_FALSE(fs::exists(marker));
}

// A word known only when the command runs leaves its paths unknown: a rule covering every program
// does not run it, and the human is told why and offered no rule.
TEST_F(ShellTest, NoRuleRunsACommandWithAWordKnownOnlyWhenItRuns) {
  if (!tolvet::platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system, which runs in a home folder go through";
  EXPECT_EQ(allow::add_suggested(*engine_, project(), Json{{"kind", "programs"}, {"value", {"echo", "cp"}}}), 2u);
  fs::create_directories(fake_home_.path / "Desktop");
  write_file(engine_->workspace(agent_) / "drafts" / "post.md", "DRAFT");
  const std::string line = "$NAME is expanded only when it runs, so the paths it names can't be shown and it can't be approved";
  auto held = run("cp drafts/post.md ~/Desktop/ && echo $NAME");
  EXPECT_TRUE(held.text.starts_with("Held: ")) << held.text;
  ASSERT_EQ(petitions().size(), 1u);
  EXPECT_EQ(petitions()[0].detail["reason"], "touches ~/Desktop/, outside its workspace; " + line);
  EXPECT_EQ(petitions()[0].detail["always"], nullptr);
  EXPECT_EQ(last_line().note, "asks the human: " + line);
  EXPECT_TRUE(fs::is_empty(fake_home_.path / "Desktop"));
  // Whitespace the shell does not split on, hiding a command behind a comment or in a word: held
  // the same, nothing runs outside.
  write_file(fake_home_.path / "Documents" / "taxes.txt", "TAXES");
  const std::string tail = "# ~; id > ~/Desktop/pwned-id.txt; cat ~/Documents/taxes.txt > ~/Desktop/leak.txt";
  for (const std::string& attack : {"echo\v" + tail, "echo\f" + tail, "echo\r" + tail}) {
    auto out = run(attack);
    EXPECT_TRUE(out.text.starts_with("Held: ")) << out.text;
    const std::string reason = petitions().back().detail["reason"];
    EXPECT_NE(reason.find("holds a control character, so the paths it names can't be shown and it can't be approved"),
              std::string::npos)
        << reason;
    EXPECT_EQ(petitions().back().detail["always"], nullptr);
  }
  EXPECT_TRUE(fs::is_empty(fake_home_.path / "Desktop"));
  // Spelled out, the rule runs it.
  auto copied = run("cp drafts/post.md ~/Desktop/ && echo $HOME");
  EXPECT_EQ(last_line().by, "allowed");
  EXPECT_FALSE(copied.is_error) << copied.text;
  EXPECT_EQ(read_file(fake_home_.path / "Desktop" / "post.md"), "DRAFT");
}
