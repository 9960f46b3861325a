// scripts/setup with stand-ins for dpkg-query and apt-get first on its search path: it asks about
// every package in one call, and installs exactly those that are not installed, also when
// dpkg-query knows some names not at all (it then exits non-zero but still answers for the rest).

#include "confine/sandbox.hpp"
#include "../../core/tests/support/patience.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class SetupScript : public ::testing::Test {
 protected:
  SetupScript() {
    fs::create_directories(tools());
    // dpkg-query answers for each name as the files say: unknown names on standard error (and a
    // failing exit at the end), removed ones with their leftover configuration, the rest installed.
    program("dpkg-query",
            "printf '%s\\n' \"$*\" >> '" + (dir() / "queries").string() + "'\n"
            "code=0\n"
            "unknown=\" $(cat '" + unknown().string() + "' | tr '\\n' ' ') \"\n"
            "removed=\" $(cat '" + removed().string() + "' | tr '\\n' ' ') \"\n"
            "for a in \"$@\"; do\n"
            "  case \"$a\" in -*) continue ;; esac\n"
            "  case \"$unknown\" in *\" $a \"*)\n"
            "    echo \"dpkg-query: no packages found matching $a\" >&2; code=1; continue ;; esac\n"
            "  case \"$removed\" in *\" $a \"*)\n"
            "    printf '%s deinstall ok config-files\\n' \"$a\"; continue ;; esac\n"
            "  printf '%s install ok installed\\n' \"$a\"\n"
            "done\n"
            "exit $code");
    program("apt-get", "printf '%s\\n' \"$*\" >> '" + (dir() / "apt").string() + "'");
    program("sudo", "exec \"$@\"");
    std::ofstream(unknown()).flush();
    std::ofstream(removed()).flush();
  }

  fs::path dir() const { return tmp.dir; }
  fs::path tools() const { return tmp.dir / "tools"; }
  fs::path unknown() const { return tmp.dir / "unknown"; }
  fs::path removed() const { return tmp.dir / "removed"; }

  void program(const std::string& name, const std::string& body) {
    const fs::path p = tools() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  SandboxResult run() {
    SandboxRun r;
    r.argv = {"/bin/bash", TOLVET_SETUP_SCRIPT};
    r.folder = dir();
    r.confinement = Confinement::none;
    r.env = {{"PATH", tools().string() + ":/usr/bin:/bin"}, {"HOME", dir().string()}, {"LANG", "C.UTF-8"}};
    r.deadline = tolvet::testing::kPatience;
    return run_sandboxed(r);
  }

  TempFolder tmp{"tolvet-setup"};
};

TEST_F(SetupScript, WithEverythingInstalledItAsksOnceAndInstallsNothing) {
  const SandboxResult r = run();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> queries = lines_of(read(dir() / "queries"));
  ASSERT_EQ(queries.size(), 1u) << "one dpkg-query call for the whole list";
  const std::vector<std::string> asked = words_of(queries[0]);
  // The list is long; a few of what building and the desktop program need are in it.
  for (const char* p : {"cmake", "libsqlite3-dev", "bubblewrap", "zenity", "chromium"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), p), asked.end()) << p;
  EXPECT_GT(asked.size(), 40u);
  EXPECT_FALSE(fs::exists(dir() / "apt"));
}

TEST_F(SetupScript, InstallsWhatIsMissingUnknownOrOnlyConfiguredInOneGo) {
  std::ofstream(unknown()) << "zenity\nlibsodium-dev\n";
  std::ofstream(removed()) << "bubblewrap\n";
  const SandboxResult r = run();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(read(dir() / "queries")).size(), 1u);
  const std::vector<std::string> apt = lines_of(read(dir() / "apt"));
  ASSERT_EQ(apt.size(), 2u) << read(dir() / "apt");
  EXPECT_EQ(apt[0], "update -qq");
  // In the list's order, and nothing that is installed.
  EXPECT_EQ(apt[1], "install -y -qq --no-install-recommends libsodium-dev bubblewrap zenity");
  EXPECT_NE(r.err.find("setup: installing libsodium-dev bubblewrap zenity"), std::string::npos) << r.err;
}

}  // namespace
