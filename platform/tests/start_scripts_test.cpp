// scripts/test and scripts/run called from another folder, a hidden one of the home among them, with
// stand-ins for the programs they start first on the search path: each finds the source tree, takes
// a build folder given by a relative path from the folder it was called from, hands the same build
// folder to everything it starts, and starts the program in the folder it was called from.

#include "confine/sandbox.hpp"
#include "../../core/tests/support/patience.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

const fs::path kScripts = TOLVET_SCRIPTS;

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class StartScripts : public ::testing::Test {
 protected:
  StartScripts() {
    fs::create_directories(tools());
    fs::create_directories(caller());
    // Every package is there.
    program("dpkg-query", "for a in \"$@\"; do case \"$a\" in -*) ;; *) printf '%s install ok installed\\n' \"$a\" ;; esac; done");
    // Each program the scripts start says where it ran, the build folder it was given and its arguments.
    for (const char* name : {"cmake", "ctest", "npm", "npx", "node", "xvfb-run"})
      program(name, "printf '%s|%s|%s|%s\\n' " + std::string(name) + " \"$PWD\" \"${TOLVET_BUILD_DIR:-}\" \"$*\" >> '" +
                        log().native() + "'");
  }

  fs::path home() const { return tmp.dir; }
  fs::path tools() const { return tmp.dir / "tools"; }
  fs::path log() const { return tmp.dir / "log"; }
  // The folder the scripts are called from: a hidden one of the home, as a build kept in ~/.cache is.
  fs::path caller() const { return tmp.dir / ".cache" / "tolvet"; }

  void program(const std::string& name, const std::string& body) {
    const fs::path p = tools() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  SandboxResult run(const std::string& script, const std::optional<std::string>& build_dir) {
    SandboxRun r;
    r.argv = {"/bin/bash", (kScripts / script).native()};
    r.folder = caller();
    r.confinement = Confinement::none;
    r.env = {{"PATH", tools().string() + ":/usr/bin:/bin"}, {"HOME", home().string()}, {"LANG", "C.UTF-8"}};
    if (build_dir) r.env.emplace_back("TOLVET_BUILD_DIR", *build_dir);
    r.deadline = tolvet::testing::kPatience;
    return run_sandboxed(r);
  }

  // The first line of the log that a program `name` wrote, split at "|": name, folder, build folder,
  // arguments.
  std::vector<std::string> call_of(const std::string& name) {
    for (const std::string& line : lines_of(log())) {
      if (!line.starts_with(name + "|")) continue;
      std::vector<std::string> parts;
      std::istringstream in(line);
      for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
      parts.resize(4);
      return parts;
    }
    return {};
  }

  TempFolder tmp{"tolvet-scripts"};
};

TEST_F(StartScripts, TheTestsFindTheSourceTreeAndOneBuildFolderFromAnyFolder) {
  const fs::path source = fs::canonical(kScripts.parent_path());
  struct Case {
    const char* what;
    std::optional<std::string> given;
    std::string build;  // the build folder every program is given
  } cases[] = {
      {"none given", std::nullopt, (source / "build").native()},
      {"an absolute one", (caller() / "build").native(), (caller() / "build").native()},
      {"a relative one", "out/build", (fs::canonical(caller()) / "out" / "build").native()},
  };
  for (const Case& c : cases) {
    fs::remove(log());
    const SandboxResult r = run("test", c.given);
    EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
    const auto ctest = call_of("ctest");
    ASSERT_EQ(ctest.size(), 4u) << c.what;
    EXPECT_EQ(ctest[1], source.native()) << c.what;
    // The build folder as ctest reads it, from the source tree.
    const fs::path dir = ctest[3].substr(ctest[3].find("--test-dir ") + 11, ctest[3].find(" --output") - 11);
    EXPECT_EQ((dir.is_absolute() ? dir : source / dir).lexically_normal(), fs::path(c.build)) << c.what;
    const auto node = call_of("node");
    ASSERT_EQ(node.size(), 4u) << c.what;
    EXPECT_EQ(node[2], c.build) << c.what;
  }
}

TEST_F(StartScripts, TheProgramStartsInTheFolderItWasCalledFromWithTheBuildItMade) {
  const fs::path source = fs::canonical(kScripts.parent_path());
  struct Case {
    const char* what;
    std::optional<std::string> given;
    std::string app;
  } cases[] = {
      {"none given", std::nullopt, (source / "build" / "app" / "tolvet-app").native()},
      {"a relative one", "out/build", (fs::canonical(caller()) / "out" / "build" / "app" / "tolvet-app").native()},
  };
  for (const Case& c : cases) {
    fs::remove(log());
    const SandboxResult r = run("run", c.given);
    EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
    const auto window = call_of("xvfb-run");
    ASSERT_EQ(window.size(), 4u) << c.what << "\n" << r.err;
    EXPECT_EQ(window[1], fs::canonical(caller()).native()) << c.what;
    EXPECT_TRUE(window[3].ends_with(" " + c.app)) << c.what << "\n" << window[3];
  }
}

}  // namespace
