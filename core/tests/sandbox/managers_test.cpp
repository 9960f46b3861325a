// Approved package and settings commands, run for real in a temporary home folder: each writes what
// the human saw it name and its package manager's own folders; a write the view refused says where
// and why; and no rule is offered for what a rule run could not do.
#include "sandbox/named_paths.hpp"
#include "sandbox/managers.hpp"
#include "sandbox/run.hpp"
#include "sandbox/view.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tolvet;
using namespace tolvet::testing;

namespace fs = std::filesystem;

namespace {

class ApprovedTools : public HomeTest {
 protected:
  ApprovedTools() : human_env_("HOME", (root() / "human").string()) {
    fs::create_directories(project());
    fs::create_directories(workspace());
  }
  fs::path human() const { return root() / "human"; }
  fs::path project() const { return human() / "Projects" / "app"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }

  // Runs `command` in `folder` as held actions carry out an approved one.
  sandbox::Output approved(const std::string& command, const fs::path& folder,
                           const std::vector<std::string>& installs = {}) const {
    sandbox::RunOptions o;
    o.approved = true;
    for (const sandbox::NamedPath& n : sandbox::resolve(command, folder, workspace()).paths) o.named.push_back(n.path);
    for (const std::string& i : installs) o.installs.push_back(i.starts_with("~/") ? human() / i.substr(2) : fs::path(i));
    return sandbox::run("seatbelt", command, folder, false, true, o);
  }
  // Whether `program` is on this machine's search path.
  static bool present(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  ScopedEnv human_env_;
};

}  // namespace

// git saves a settings file by writing its lock beside it and renaming the lock over it.
TEST_F(ApprovedTools, GitConfigWritesTheNamedSettingsFileThroughItsLock) {
  if (!present("git")) GTEST_SKIP() << "git is not installed";
  write_file(human() / ".gitconfig", "[core]\n\teditor = vi\n");
  write_file(human() / ".vimrc", "set number\n");
  const sandbox::Output out = approved("git config --file ~/.gitconfig user.name Ada", workspace());
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_NE(read_file(human() / ".gitconfig").find("name = Ada"), std::string::npos) << read_file(human() / ".gitconfig");
  EXPECT_NE(read_file(human() / ".gitconfig").find("editor = vi"), std::string::npos);
  EXPECT_FALSE(fs::exists(human() / ".gitconfig.lock"));
  // Nothing else of its folder was there to change, nor is anything it made beside the file and did
  // not name kept.
  const sandbox::Output beside =
      approved("h=~; echo x > $h/.gitconfig.new; echo planted >> $h/.vimrc; cat ~/.gitconfig", workspace());
  EXPECT_NE(beside.stdout_text.find("name = Ada"), std::string::npos) << beside.stderr_text;
  EXPECT_FALSE(fs::exists(human() / ".gitconfig.new"));
  EXPECT_EQ(read_file(human() / ".vimrc"), "set number\n");
}

// On a fresh home there is no ~/.gitconfig yet: the approved run makes it, with its lock beside it,
// and nothing else it made at the top of the home is kept.
TEST_F(ApprovedTools, GitConfigMakesTheNamedSettingsFileOnAFreshHome) {
  if (!present("git")) GTEST_SKIP() << "git is not installed";
  ASSERT_FALSE(fs::exists(human() / ".gitconfig"));
  const sandbox::Output out = approved(
      "git config --file ~/.gitconfig user.name \"New User\" && h=~ && echo planted > $h/.unnamed", workspace());
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_NE(read_file(human() / ".gitconfig").find("name = New User"), std::string::npos) << out.stderr_text;
  for (const char* left : {".gitconfig.lock", ".unnamed", ".gitconfig.from-agent"})
    EXPECT_FALSE(fs::exists(human() / left)) << left;
  // A start file is never made, approved or not.
  const sandbox::Output start = approved("echo 'echo hi' > ~/.bash_login", workspace());
  EXPECT_NE(start.code, 0);
  EXPECT_FALSE(fs::exists(human() / ".bash_login"));
}

// npm keeps its downloads in ~/.npm/_cacache and its logs in ~/.npm/_logs.
TEST_F(ApprovedTools, NpmInstallsALocalTarballWithItsCache) {
  if (!present("npm") || !present("tar")) GTEST_SKIP() << "npm or tar is not installed";
  write_file(root() / "pkg" / "package" / "package.json", "{\"name\": \"pkg\", \"version\": \"1.0.0\"}\n");
  write_file(root() / "pkg" / "package" / "index.js", "module.exports = 42;\n");
  ASSERT_EQ(std::system(("tar -czf " + (human() / "Projects" / "pkg.tgz").native() + " -C " +
                         (root() / "pkg").native() + " package")
                            .c_str()),
            0);
  write_file(project() / "package.json", "{\"name\": \"app\", \"version\": \"1.0.0\"}\n");
  const sandbox::Output out = approved("npm install --no-audit --no-fund ../pkg.tgz", project());
  EXPECT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(read_file(project() / "node_modules" / "pkg" / "index.js"), "module.exports = 42;\n");
  EXPECT_TRUE(fs::is_directory(human() / ".npm" / "_cacache"));
  // What npx would run stays out of reach.
  EXPECT_FALSE(fs::exists(human() / ".npm" / "_npx"));
}

// pip installs for the user into the folders the petition named: ~/.local/lib and ~/.local/bin.
TEST_F(ApprovedTools, PipInstallsAWheelForTheUserWhereThePetitionNamedIt) {
  if (!present("pip3") || !present("python3")) GTEST_SKIP() << "pip3 or python3 is not installed";
  const fs::path wheel = project() / "x-1.0-py3-none-any.whl";
  const std::string make =
      "python3 -c \"import zipfile\nz = zipfile.ZipFile('" + wheel.native() +
      "', 'w')\nz.writestr('x/__init__.py', 'X = 1\\n')\n"
      "z.writestr('x-1.0.dist-info/METADATA', 'Metadata-Version: 2.1\\nName: x\\nVersion: 1.0\\n')\n"
      "z.writestr('x-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\nGenerator: hand\\nRoot-Is-Purelib: true\\nTag: "
      "py3-none-any\\n')\nz.writestr('x-1.0.dist-info/RECORD', '')\nz.close()\"";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Where the system's Python is the distribution's (PEP 668), its pip installs for the user only
  // when told to: the account's own terminal would need the same word.
  const bool managed = std::system("python3 -c \"import os, sys, sysconfig\n"
                                   "sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path('stdlib'), "
                                   "'EXTERNALLY-MANAGED')) else 1)\"") == 0;
  const std::string command = std::string("pip3 install --user --no-index --no-deps ") +
                              (managed ? "--break-system-packages " : "") + "./x-1.0-py3-none-any.whl";
  const std::vector<std::string> installs = sandbox::user_installs(command, sandbox::search_path());
  ASSERT_GE(installs.size(), 2u);
  EXPECT_EQ(installs[0], "~/.local/lib");
  EXPECT_EQ(installs[1], "~/.local/bin");
  const sandbox::Output out = approved(command, project(), installs);
  EXPECT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
  bool installed = false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(human() / ".local" / "lib", ec), end; !ec && it != end; it.increment(ec))
    installed = installed || (it->path().filename() == "__init__.py" && it->path().parent_path().filename() == "x");
  EXPECT_TRUE(installed);
  // Without the petition naming them, the install folders stay closed.
  fs::remove_all(human() / ".local");
  const sandbox::Output unnamed = approved(command, project());
  EXPECT_NE(unnamed.code, 0);
  EXPECT_FALSE(fs::exists(human() / ".local" / "lib"));
}

TEST_F(ApprovedTools, CargoBuildsWithItsRegistry) {
  if (!present("cargo") || std::system("cargo --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cargo does not run with this temporary home folder (its toolchain lies in another)";
  write_file(project() / "Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_file(project() / "src" / "main.rs", "fn main() {}\n");
  const sandbox::Output out = approved("cargo build --offline", project());
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_TRUE(fs::is_directory(human() / ".cargo" / "registry"));
}

// A write the view refused says which path and why, from the path in the program's own words.
TEST_F(ApprovedTools, ARefusedWriteSaysWhichPathAndWhy) {
  write_file(human() / ".bashrc", "START\n");
  write_file(human() / ".ssh" / "config", "Host x\n");
  fs::create_directories(human() / ".npm");
  struct Case {
    std::string command;
    std::string line;
  } cases[] = {
      {"echo 'export PATH=\"$HOME/tools:$PATH\"' >> ~/.bashrc",
       "~/.bashrc was not changed: it is a start file of the shell or the desktop session, which commands may read "
       "but never change"},
      {"echo x >> ~/.ssh/config", "~/.ssh/config was not written: it holds keys or logins, which commands never reach"},
      {"h=~; mkdir -p $h/.npm/_npx/x",
       "~/.npm was not written: of the home folder a command reaches only the paths it names, and its package "
       "managers' own folders when the human approved it"},
  };
  for (const Case& c : cases) {
    const sandbox::Output out = approved(c.command, workspace());
    EXPECT_NE(out.code, 0) << c.command;
    EXPECT_TRUE(out.stderr_text.ends_with(c.line + "\n")) << c.command << "\n" << out.stderr_text;
    EXPECT_EQ(out.stderr_text.find("$HOME/tools"), std::string::npos) << out.stderr_text;
  }
  EXPECT_EQ(read_file(human() / ".bashrc"), "START\n");
}

// "Always allow" is offered only for what a rule run could do as its approval did.
TEST_F(ApprovedTools, ARuleIsOfferedOnlyWhereARuleRunCouldDoTheSame) {
  write_file(human() / ".bashrc", "START\n");
  fs::create_directories(human() / "Desktop");
  struct Case {
    std::string command;
    bool open;
  } cases[] = {
      {"cp draft.md ~/Desktop/post.md", true},
      {"ls /usr/share", true},
      {"echo x >> ~/.bashrc", false},
      {"cat ~/.ssh/id_ed25519", false},
      {"mkdir ~/Drafts", false},
      {"npm install ../pkg.tgz", false},
      {"pip install --user ./x.whl", false},
      {"cargo build", false},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> named;
    for (const sandbox::NamedPath& n : sandbox::resolve(c.command, workspace(), workspace()).paths)
      named.push_back(n.path);
    EXPECT_EQ(sandbox::open_to_rules(workspace(), named, c.command, sandbox::search_path()), c.open) << c.command;
  }
}

// The card of an install says what of the project's it runs and which of the person's caches it
// fills; other commands, and an install told to run no scripts, say no script.
TEST_F(ApprovedTools, AnInstallsCardNamesTheProjectsScriptsAndThePersonsCaches) {
  write_file(project() / "package.json",
             R"({"name": "app", "scripts": {"test": "jest", "postinstall": "node post.js", "preinstall": "sh pre.sh"}})");
  write_file(project() / "setup.py", "from setuptools import setup\nsetup()\n");
  const std::string scripts = "runs the project's scripts (preinstall: sh pre.sh; postinstall: node post.js) and runs "
                              "the install scripts of the packages it installs";
  const std::string packages = "runs the install scripts of the packages it installs";
  const std::string npm_cache = "writes your package cache ~/.npm/_cacache, which your other projects install from too";
  const std::string pip_cache = "writes your package cache ~/.cache/pip, which your other projects install from too";
  const std::string cargo_cache =
      "writes your package cache ~/.cargo/registry and ~/.cargo/git, which your other projects install from too";
  struct Case {
    std::string command;
    std::vector<std::string> lines;
  } cases[] = {
      {"npm install", {scripts, npm_cache}},
      {"npm ci --no-audit", {scripts, npm_cache}},
      {"npm test && npm i", {scripts, npm_cache}},
      {"npm install left-pad", {packages, npm_cache}},
      {"npm install --ignore-scripts", {}},
      {"npm test", {}},
      {"yarn", {scripts}},
      {"pip install -e .", {"runs the project's setup.py to build it", pip_cache}},
      {"pip install -r requirements.txt", {pip_cache}},
      {"cargo build --release", {cargo_cache}},
      {"cargo --version", {}},
      {"git commit -qam x", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sandbox::install_card(c.command, project(), human()), c.lines) << c.command;
}
