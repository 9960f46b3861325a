#include "desktop/user_service.hpp"

#include "confine/sandbox.hpp"

// Header-only, shared with the engine's tests of the service requests.
#include "../../../core/tests/support/fake_systemctl.hpp"
#include "../../../core/tests/support/patience.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tolvet::platform::service {
namespace {

using tolvet::testing::kPatience;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A temporary home with its own XDG folders, and a fake systemctl first on the search path.
class UserService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvet-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fake_ = root_ / "fake";
    fs::create_directories(home_);
    fs::create_directories(fake_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("PATH", (fake_.string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("TOLVET_SERVICE");
    fake_ctl_.emplace(fake_, unit_path());
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> calls() const { return fake_ctl_->calls(); }
  void script(const std::string& verb, int code, const std::string& out = "", const std::string& err = "") {
    fake_ctl_->script(verb, code, out, err);
  }
  Unit simple_unit() {
    Unit u;
    u.program = root_ / "bin" / "tolvet";
    u.ui_dir = root_ / "ui";
    u.search_path = "/usr/bin:/bin";
    u.log_file = log_file();
    return u;
  }

  fs::path root_, home_, fake_;
  std::string old_path_;
  std::optional<testing::FakeSystemctl> fake_ctl_;
};

TEST_F(UserService, PlacesFollowTheXdgFolders) {
  EXPECT_EQ(unit_path(), root_ / "config" / "systemd" / "user" / "town.tolvet.service");
  EXPECT_EQ(log_file(), root_ / "state" / "Tolvet" / "logs" / "service.log");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  EXPECT_EQ(unit_path(), home_ / ".config" / "systemd" / "user" / "town.tolvet.service");
  EXPECT_EQ(log_dir(), home_ / ".local" / "state" / "Tolvet" / "logs");
}

TEST_F(UserService, InsideIsTheServiceVariableWithAnyValue) {
  EXPECT_FALSE(inside());
  ::setenv("TOLVET_SERVICE", "", 1);
  EXPECT_TRUE(inside());
  ::unsetenv("TOLVET_SERVICE");
}

TEST(CompletePath, AddsMissingFoldersWithoutEmptyElements) {
  const fs::path home = "/home/ann";
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/usr/local/bin:/usr/bin:/bin:/opt/homebrew/bin:/home/ann/.local/bin"},
      {std::string("/usr/local/bin/:/usr/bin"),
       "/usr/local/bin/:/usr/bin:/opt/homebrew/bin:/usr/local/bin:/home/ann/.local/bin"},
      {std::string("/home/ann/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin"),
       "/home/ann/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      {std::string(""), "/opt/homebrew/bin:/usr/local/bin:/home/ann/.local/bin"},
      {std::string(":/usr/bin::/bin:"), "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/home/ann/.local/bin"},
      {std::string("/usr/bin:/bad\xff"), "/usr/local/bin:/usr/bin:/bin:/opt/homebrew/bin:/home/ann/.local/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(absent)"));
    std::string got = complete_path(c.path, home);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got.find("::"), std::string::npos);
    EXPECT_NE(got.front(), ':');
    EXPECT_NE(got.back(), ':');
  }
}

TEST(QuoteValue, EscapesWhatTheUnitParserReadsAndRefusesControlCharacters) {
  EXPECT_EQ(quote_value("a b&c"), "\"a b&c\"");
  EXPECT_EQ(quote_value("50%"), "\"50%%\"");
  EXPECT_EQ(quote_value("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quote_value("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(quote_value("$HOME"), "\"$HOME\"");
  EXPECT_EQ(quote_value("$HOME", true), "\"$$HOME\"");
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("tab\there"),
                          std::string("nul\0x", 5), std::string("del\x7f"), std::string("bad\xc3")})
    EXPECT_THROW(quote_value(bad), std::invalid_argument) << bad;
}

TEST_F(UserService, RendersTheUnitInItsOrder) {
  Unit u = simple_unit();
  u.data_home = root_ / "data";
  u.programs = {{"TOLVET_CLAUDE", "/opt/c/claude"}, {"TOLVET_GEMINI", "/opt/g/gemini"}};
  const std::string r = root_.string();
  EXPECT_EQ(render(u), "[Unit]\n"
                       "Description=Wendle background service\n"
                       "\n[Service]\n"
                       "ExecStart=\"" + r + "/bin/tolvet\" serve\n"
                       "Environment=\"TOLVET_SERVICE=1\"\n"
                       "Environment=\"PATH=/usr/bin:/bin\"\n"
                       "Environment=\"TOLVET_UI_DIR=" + r + "/ui\"\n"
                       "Environment=\"TOLVET_HOME=" + r + "/data\"\n"
                       "Environment=\"TOLVET_CLAUDE=/opt/c/claude\"\n"
                       "Environment=\"TOLVET_GEMINI=/opt/g/gemini\"\n"
                       "Restart=always\n"
                       "RestartSec=30\n"
                       "StandardOutput=append:" + r + "/state/Tolvet/logs/service.log\n"
                       "StandardError=append:" + r + "/state/Tolvet/logs/service.log\n"
                       "\n[Install]\n"
                       "WantedBy=default.target\n");
  // Without a data home or coding programs: exactly three variables.
  std::string plain = render(simple_unit());
  std::size_t vars = 0;
  for (std::size_t at = plain.find("Environment="); at != std::string::npos; at = plain.find("Environment=", at + 1))
    ++vars;
  EXPECT_EQ(vars, 3u);
  EXPECT_EQ(plain.find("TOLVET_HOME"), std::string::npos);
}

// Every rendered unit must load in the user manager as written: systemd-analyze names each line it
// cannot read, and says nothing about a good unit.
TEST_F(UserService, UnitsForAwkwardHomesPassTheUnitChecker) {
  ASSERT_EQ(::access("/usr/bin/systemd-analyze", X_OK), 0) << "systemd-analyze is installed by scripts/setup";
  const std::string homes[] = {"plain", "with space", "Tom & Jerry", "100% sure", "say \"cheese\"", "it's",
                               "back\\slash", "dollar $HOME and ${X}", "mixed \"%&' $ \\ end", "\xc3\xa9t\xc3\xa9"};
  fs::path runtime = root_ / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& name : homes) {
    SCOPED_TRACE(name);
    fs::path home = root_ / "homes" / name;
    fs::create_directories(home / "bin");
    fs::copy_file("/bin/true", home / "bin" / "tolvet", fs::copy_options::overwrite_existing);
    Unit u;
    u.program = home / "bin" / "tolvet";
    u.ui_dir = home / "ui";
    u.data_home = home / "data";
    u.search_path = complete_path((home / "bin").string() + ":/usr/bin", home);
    u.programs = {{"TOLVET_CODEX", home / "bin" / "codex"}};
    u.log_file = home / "logs" / "service.log";
    fs::path dir = root_ / "check";
    fs::create_directories(dir);
    write(dir / "town.tolvet.service", render(u));
    // Written as the program writes its unit, others' writes closed whatever this process's umask.
    fs::permissions(dir / "town.tolvet.service", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                     fs::perms::others_read);

    SandboxRun run;
    run.argv = {"/usr/bin/systemd-analyze", "--user", "verify", (dir / "town.tolvet.service").string()};
    run.folder = "/";
    run.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
               {"XDG_CONFIG_HOME", (root_ / "config").string()}};
    run.confinement = Confinement::none;
    run.deadline = kPatience;
    SandboxResult r = run_sandboxed(run);
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(UserService, InstallWritesTheUnitAndEnablesIt) {
  Unit u = simple_unit();
  install(u);
  EXPECT_EQ(read(unit_path()), render(u));
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable --now town.tolvet.service file=yes",
                                               "--user daemon-reload file=yes",
                                               "--user enable --now town.tolvet.service file=yes"}));
  struct stat st {};
  ASSERT_EQ(::stat(log_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the unit itself in its folder: the temporary file was renamed over it.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(unit_path().parent_path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(installed());

  // A second install replaces the file in place; the service installing itself leaves itself running.
  u.search_path = "/bin";
  fake_ctl_->forget_calls();
  install(u, run_systemctl, false);
  EXPECT_NE(read(unit_path()).find("Environment=\"PATH=/bin\""), std::string::npos);
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user daemon-reload file=yes",
                                               "--user enable --now town.tolvet.service file=yes"}));
}

TEST_F(UserService, InstallReportsWhatSystemctlSaidWhenEnablingFails) {
  script("enable", 1, "", "  Failed to enable unit: Unit file town.tolvet.service is masked.\n\n");
  try {
    install(simple_unit());
    FAIL() << "install succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "launchctl couldn't start the service: Failed to enable unit: Unit file town.tolvet.service is masked.");
  }
  // A failed stop of an older unit is ignored.
  fake_ctl_->forget_calls();
  script("enable", 0);
  script("disable", 5, "", "not loaded");
  EXPECT_NO_THROW(install(simple_unit()));
}

TEST_F(UserService, InstallRefusesALineBreakBeforeWritingAnything) {
  Unit u = simple_unit();
  u.data_home = root_ / "data\nExecStartPre=/bin/evil";
  EXPECT_THROW(install(u), std::invalid_argument);
  EXPECT_FALSE(installed());
  EXPECT_FALSE(fs::exists(fake_ / "calls"));
}

TEST_F(UserService, WithoutSystemctlNothingRunsAndNothingIsRunning) {
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(running());
  EXPECT_THROW(kickstart(), std::system_error);
  EXPECT_THROW(install(simple_unit()), std::system_error);
  EXPECT_THROW(uninstall(true), std::system_error);
}

TEST_F(UserService, RunningIsExactlyActive) {
  struct Case {
    int code;
    std::string out;
    bool expected;
  };
  for (const Case& c : {Case{0, "active\n", true}, Case{3, "inactive\n", false}, Case{3, "failed\n", false},
                        Case{0, "activating\n", false}, Case{0, "", false}}) {
    SCOPED_TRACE(c.out);
    script("is-active", c.code, c.out);
    EXPECT_EQ(running(), c.expected);
  }
  EXPECT_EQ(calls().back(), "--user is-active town.tolvet.service file=no");
}

TEST_F(UserService, KickstartEnablesAgainOnlyWhenStartFails) {
  kickstart();
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user start town.tolvet.service file=no"}));
  fake_ctl_->forget_calls();
  script("start", 5, "", "Unit town.tolvet.service not found.");
  EXPECT_NO_THROW(kickstart());
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user start town.tolvet.service file=no",
                                               "--user daemon-reload file=no",
                                               "--user enable --now town.tolvet.service file=no"}));
}

TEST_F(UserService, UninstallStopsAndDeletes) {
  install(simple_unit());
  fake_ctl_->forget_calls();
  script("disable", 1);
  uninstall(false);
  EXPECT_FALSE(installed());
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable --now town.tolvet.service file=yes"}));
}

// The service removes itself: the call returns at once, and the child disables the unit, deletes
// the file and stops the unit last, since the stop ends everything in the unit.
TEST_F(UserService, DetachedUninstallStopsLast) {
  install(simple_unit());
  fake_ctl_->forget_calls();
  uninstall(true, run_systemctl, std::chrono::milliseconds(0));
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (calls().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable town.tolvet.service file=yes",
                                               "--user stop town.tolvet.service file=no"}));
  EXPECT_FALSE(installed());
}

TEST(DefaultPaths, TheServiceProgramBesideTheRunningOne) {
  char tmpl[] = "/tmp/tolvet-paths-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  write(dir / "tolvet-app", "");
  fs::path ui = "/ui";
  EXPECT_THROW(
      {
        try {
          default_paths(dir / "tolvet-app", ui);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "the background service binary is missing (" + (dir / "tolvet").string() + ")");
          throw;
        }
      },
      std::runtime_error);
  write(dir / "tolvet", "");
  DefaultPaths p = default_paths(dir / "tolvet-app", ui);
  EXPECT_EQ(p.program, dir / "tolvet");
  EXPECT_EQ(p.ui_dir, ui);
  // A program itself named tolvet runs itself.
  fs::create_directories(dir / "other");
  write(dir / "other" / "tolvet", "");
  EXPECT_EQ(default_paths(dir / "other" / "tolvet", ui).program, dir / "other" / "tolvet");
  try {
    default_paths("tolvet-app", ui);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no folder for tolvet-app");
  }
  fs::remove_all(dir);
}

TEST_F(UserService, FindCliPrefersTheVariableThenThePathThenHomeFolders) {
  fs::create_directories(home_ / ".claude" / "local");
  fs::create_directories(home_ / ".nvm" / "versions" / "node" / "v9.0.0" / "bin");
  fs::create_directories(home_ / ".nvm" / "versions" / "node" / "v20.1.0" / "bin");
  write(home_ / ".claude" / "local" / "claude", "");
  write(home_ / ".nvm" / "versions" / "node" / "v9.0.0" / "bin" / "codex", "");
  write(home_ / ".nvm" / "versions" / "node" / "v20.1.0" / "bin" / "codex", "");
  ::unsetenv("TOLVET_CLAUDE");
  EXPECT_EQ(find_cli("claude", "TOLVET_CLAUDE", {".claude/local"}), home_ / ".claude" / "local" / "claude");
  // Text order, descending: v9 before v20.
  EXPECT_EQ(find_cli("codex", "TOLVET_CODEX", {}), home_ / ".nvm" / "versions" / "node" / "v9.0.0" / "bin" / "codex");
  write(fake_ / "claude", "");
  EXPECT_EQ(find_cli("claude", "TOLVET_CLAUDE", {".claude/local"}), fake_ / "claude");
  write(root_ / "mine", "");
  ::setenv("TOLVET_CLAUDE", (root_ / "mine").c_str(), 1);
  EXPECT_EQ(find_cli("claude", "TOLVET_CLAUDE", {".claude/local"}), root_ / "mine");
  ::setenv("TOLVET_CLAUDE", (root_ / "missing").c_str(), 1);
  EXPECT_EQ(find_cli("claude", "TOLVET_CLAUDE", {".claude/local"}), fake_ / "claude");
  ::unsetenv("TOLVET_CLAUDE");
  EXPECT_EQ(find_cli("gemini-nowhere", "TOLVET_NOPE", {}), std::nullopt);
}

}  // namespace
}  // namespace tolvet::platform::service
