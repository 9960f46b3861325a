// The person's search path as their login shell has it, with what installers wrote into the start
// files, known once and found again when a start file changes.

#include "sandbox/person_shell.hpp"

#include "sandbox/run.hpp"
#include "sandbox/view.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// Debian's own start files: ~/.profile reads ~/.bashrc for bash, which stops at once for a shell
// that is not interactive, and reads ~/.bash_aliases.
constexpr const char* kProfile =
    "if [ -n \"$BASH_VERSION\" ]; then\n  if [ -f \"$HOME/.bashrc\" ]; then\n    . \"$HOME/.bashrc\"\n  fi\nfi\n";
constexpr const char* kBashrc =
    "case $- in\n  *i*) ;;\n  *) return;;\nesac\n"
    "if [ -f ~/.bash_aliases ]; then\n  . ~/.bash_aliases\nfi\n";

class PersonShell : public HomeTest {
 protected:
  PersonShell() : home_env_("HOME", human().native()), shell_env_("SHELL", "/bin/bash") {
    fs::create_directories(human());
  }
  void SetUp() override {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash here to be the person's login shell";
  }
  fs::path human() const { return root() / "human"; }

 private:
  ScopedEnv home_env_, shell_env_;
};

// The folders of a search path, in order.
std::vector<std::string> folders_of(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// What rustup, pnpm and bun write, and a PATH line in ~/.bash_aliases: each folder is on the login
// shell's search path before the system's, and counts as one the person's shells look for programs in.
TEST_F(PersonShell, TheInstallersLinesPutTheirFoldersOnTheSearchPath) {
  const std::string h = human().native();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // below the home
    fs::path folder;
  } cases[] = {
      {"rustup",
       {{".profile", std::string(kProfile) + ". \"$HOME/.cargo/env\"\n"},
        {".cargo/env", "#!/bin/sh\n# rustup shell setup\ncase \":${PATH}:\" in\n    *:\"$HOME/.cargo/bin\":*)\n"
                       "        ;;\n    *)\n        export PATH=\"$HOME/.cargo/bin:$PATH\"\n        ;;\nesac\n"}},
       human() / ".cargo" / "bin"},
      {"pnpm",
       {{".profile", kProfile},
        {".bashrc", std::string(kBashrc) + "# pnpm\nexport PNPM_HOME=\"" + h +
                        "/.local/share/pnpm\"\ncase \":$PATH:\" in\n  *\":$PNPM_HOME:\"*) ;;\n"
                        "  *) export PATH=\"$PNPM_HOME:$PATH\" ;;\nesac\n# pnpm end\n"}},
       human() / ".local" / "share" / "pnpm"},
      {"bun",
       {{".profile", kProfile},
        {".bashrc", std::string(kBashrc) + "# bun\nexport BUN_INSTALL=\"$HOME/.bun\"\n"
                                           "export PATH=\"$BUN_INSTALL/bin:$PATH\"\n"}},
       human() / ".bun" / "bin"},
      {"bash_aliases, after what the start files print",
       {{".profile", kProfile},
        {".bashrc", std::string("echo 'Welcome back'\n") + kBashrc},
        {".bash_aliases", "echo \"$PATH\"\nexport PATH=\"$HOME/tools/bin:$PATH\"\n"}},
       human() / "tools" / "bin"},
  };
  for (const Case& c : cases) {
    fs::remove_all(human());
    for (const auto& [name, text] : c.files) write_file(human() / name, text);
    fs::create_directories(c.folder);
    const std::vector<std::string> path = folders_of(sandbox::person_shell().search_path);
    const auto at = std::find(path.begin(), path.end(), c.folder.native());
    const auto system = std::find(path.begin(), path.end(), "/usr/bin");
    ASSERT_NE(at, path.end()) << c.name << ": " << sandbox::person_shell().search_path;
    EXPECT_LT(at, system) << c.name << ": " << sandbox::person_shell().search_path;
    const std::vector<fs::path> searched = sandbox::person_search_folders("/usr/bin:/bin");
    EXPECT_NE(std::find(searched.begin(), searched.end(), fs::canonical(c.folder)), searched.end()) << c.name;
  }
}

// The shell is asked once while its start files stand as they were, and again once one changes.
TEST_F(PersonShell, TheShellIsAskedAgainOnlyWhenAStartFileChanges) {
  write_file(human() / ".profile", std::string(kProfile) + "echo asked >> \"$HOME/asked\"\n");
  write_file(human() / ".bashrc", kBashrc);
  const auto asked = [&] {
    const std::string text = read_file(human() / "asked");
    return std::count(text.begin(), text.end(), '\n');
  };
  const std::string first = sandbox::person_shell().search_path;
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(sandbox::person_shell().search_path, first);
  EXPECT_EQ(sandbox::person_shell().search_path, first);
  EXPECT_EQ(asked(), 1);

  write_file(human() / ".bash_aliases", "export PATH=\"$HOME/later/bin:$PATH\"\n");
  const std::string second = sandbox::person_shell().search_path;
  EXPECT_EQ(asked(), 2);
  EXPECT_EQ(folders_of(second).front(), (human() / "later" / "bin").native()) << second;
  EXPECT_EQ(sandbox::person_shell().search_path, second);
  EXPECT_EQ(asked(), 2);
}

// The language is the login shell's; a shell whose words are not known here is not asked, and a
// confined run's search path is then the system's.
TEST_F(PersonShell, TheLanguageIsTheShellsAndAShellNotAskedGivesTheSystemsPath) {
  write_file(human() / ".profile", std::string(kProfile) + "export LANG=C.UTF-8\nexport PATH=\"$HOME/bin:$PATH\"\n");
  EXPECT_EQ(sandbox::person_shell().lang, "C.UTF-8");
  const auto run_path = [] {
    for (const auto& [k, v] : sandbox::confined_env("/nowhere"))
      if (k == "PATH") return v;
    return std::string();
  };
  EXPECT_EQ(folders_of(run_path()).front(), (human() / "bin").native());

  ScopedEnv shell("SHELL", "/bin/false");
  EXPECT_EQ(sandbox::person_shell().search_path, "");
  EXPECT_EQ(run_path(), "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}
