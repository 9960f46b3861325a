// scripts/test and scripts/run called from another folder, a hidden one of the home among them, with
// stand-ins for the programs they start first on the search path: each finds the source tree, takes
// a build folder given by a relative path from the folder it was called from, hands the same build
// folder to everything it starts, and starts the program in the folder it was called from.

#include "confine/sandbox.hpp"
#include "../../core/tests/support/patience.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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

  // The first line of the log that a program `name` wrote, where its arguments hold `with`, split at
  // "|": name, folder, build folder, arguments.
  std::vector<std::string> call_of(const std::string& name, std::string_view with = {}) {
    for (const std::string& line : lines_of(log())) {
      if (!line.starts_with(name + "|")) continue;
      if (!with.empty() && line.substr(line.rfind('|')).find(with) == std::string::npos) continue;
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
    // The interface's tests (the build's check of its packages runs node too).
    const auto node = call_of("node", "--test");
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

// scripts/ui-build in a copy of the source tree with a built interface: npm installs the packages only
// where node_modules holds other packages than the lock file names, whatever the files' times (a fresh
// clone writes the lock file after a node_modules restored from elsewhere).
TEST_F(StartScripts, TheInterfaceBuildInstallsPackagesOnlyWhereTheyDifferFromTheLockFile) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node";
  fs::remove(tools() / "node");  // the lock files are read by the real one
  const fs::path tree = tmp.dir / "tree", ui = tree / "ui";
  fs::create_directories(tree / "scripts");
  fs::copy_file(kScripts / "ui-build", tree / "scripts" / "ui-build");
  const std::string a = R"("node_modules/a": {"version": "1.0.0", "integrity": "sha512-a"})";
  const std::string b = R"("node_modules/b": {"version": "2.0.0", "integrity": "sha512-b"})";
  const std::string other_os = R"("node_modules/c-darwin": {"version": "1.0.0", "optional": true, "os": ["darwin"]})";
  const auto lock = [](const std::string& packages) {
    return R"({"name": "tolvet-ui", "version": "1.0.0", "lockfileVersion": 3, "packages": {)" + packages + "}}";
  };
  for (const char* source : {"src/main.ts", "public/icon.svg", "index.html", "vite.config.ts"}) write_file(ui / source, "");
  write_file(ui / "package-lock.json",
             lock(R"("": {"name": "tolvet-ui", "version": "1.0.0"}, )" + a + ", " + b + ", " + other_os));
  struct Case {
    const char* what;
    std::optional<std::string> installed;  // node_modules/.package-lock.json
    bool installs;
  } cases[] = {
      {"the same packages, the lock file newer", lock(a + ", " + b), false},
      {"nothing installed", std::nullopt, true},
      {"a package of another version", lock(a + R"(, "node_modules/b": {"version": "2.0.1", "integrity": "sha512-b"})"), true},
      {"a package missing", lock(a), true},
      {"a package more", lock(a + ", " + b + R"(, "node_modules/d": {"version": "1.0.0"})"), true},
  };
  for (const Case& c : cases) {
    fs::remove(log());
    fs::remove_all(ui / "node_modules");
    // What was installed an hour before the lock file was written, and the interface built since.
    if (c.installed) {
      const fs::path record = ui / "node_modules" / ".package-lock.json";
      write_file(record, *c.installed);
      fs::last_write_time(record, fs::last_write_time(ui / "package-lock.json") - std::chrono::hours(1));
    }
    write_file(ui / "dist" / "index.html", "built");
    SandboxRun r;
    r.argv = {"/bin/bash", (tree / "scripts" / "ui-build").native()};
    r.folder = caller();
    r.confinement = Confinement::none;
    r.env = {{"PATH", tools().string() + ":/usr/bin:/bin"}, {"HOME", home().string()}, {"LANG", "C.UTF-8"}};
    r.deadline = tolvet::testing::kPatience;
    const SandboxResult res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << c.what << "\n" << res.err;
    const auto npm = call_of("npm");
    EXPECT_EQ(!npm.empty(), c.installs) << c.what;
    if (!npm.empty()) {
      EXPECT_EQ(npm[3].substr(0, 2), "ci") << c.what;
    }
  }
}

}  // namespace
