// A project's ordinary work run in a folder of the person's home that a rule allows (served through
// the sandbox's own file system) against the same in the agent's workspace (bound as it is): `git
// status` in a repository of 10,000 files, a small C build, and an `npm install` of a local tarball.
// Also one command (`true`) confined in a folder of 40,000 files, against plain bubblewrap. The
// targets: the allowed folder within 1.5x of the workspace; the command within 2.5x of bubblewrap.
#include "sandbox/run.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tolvet::sandbox::run;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A person's home with the same project in a folder of it and in an agent's workspace.
struct Homes {
  fs::path dir, human, data, project, workspace, big;
  Homes() {
    std::string t = (fs::temp_directory_path() / "tolvet-served-bench-XXXXXX").native();
    dir = ::mkdtemp(t.data());
    human = dir / "human";
    data = dir / "data";
    ::setenv("HOME", human.c_str(), 1);
    ::setenv("TOLVET_HOME", data.c_str(), 1);
    project = human / "projects" / "app";
    workspace = data / "workspaces" / "1-bench";
    big = human / "projects" / "big";
    for (const fs::path& at : {project, workspace}) make_project(at);
    for (int i = 0; i < 40000; ++i) write(big / std::to_string(i / 1000) / std::to_string(i), "");
  }
  ~Homes() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void make_project(const fs::path& at) {
    for (int i = 0; i < 10000; ++i) write(at / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt"), "x\n");
    for (const char* name : {"a", "b", "c"})
      write(at / "c" / (std::string(name) + ".c"),
            "int " + std::string(name) + "_f(int x) { return x * 3 + 1; }\n" +
                (std::string(name) == "a" ? "int b_f(int);int c_f(int);int main(void){return a_f(1)+b_f(2)+c_f(3)>0?0:1;}\n"
                                          : ""));
    write(at / "pkg" / "package.json", R"({"name":"local-pkg","version":"1.0.0","main":"index.js"})");
    write(at / "pkg" / "index.js", "module.exports = 1;\n");
    write(at / "package.json", R"({"name":"app","version":"1.0.0","private":true})");
    const std::string cmd = "cd '" + at.native() +
                            "' && git init -q && git add -A && git -c user.name=b -c user.email=b@x commit -qm b && "
                            "tar -czf pkg.tgz --transform 's,^pkg,package,' pkg";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the project");
  }
};

Homes& homes() {
  static Homes h;
  return h;
}

// Runs `command` confined in the project (arg 1) or the workspace (arg 0).
void work(benchmark::State& state, const std::string& command) {
  const fs::path at = state.range(0) ? homes().project : homes().workspace;
  for (auto _ : state) {
    const auto out = run("seatbelt", command, at, false, false);
    if (out.code != 0) {
      state.SkipWithError((command + ": " + out.stderr_text).c_str());
      return;
    }
  }
  state.SetLabel(state.range(0) ? "allowed folder" : "workspace");
}

void BM_GitStatus(benchmark::State& state) { work(state, "git status --short >/dev/null"); }
void BM_CBuild(benchmark::State& state) { work(state, "cd c && cc -O0 -o prog a.c b.c c.c && ./prog"); }
void BM_NpmInstall(benchmark::State& state) {
  work(state, "rm -rf node_modules && npm_config_cache=/tmp/npm-cache npm install --offline --no-audit --no-fund "
              "--no-package-lock --loglevel=error ./pkg.tgz >/dev/null");
}

// One command's whole cost: confined in a folder of 40,000 files (arg 1) or in the workspace (0).
void BM_Command(benchmark::State& state) {
  const fs::path at = state.range(0) ? homes().big : homes().workspace;
  for (auto _ : state) benchmark::DoNotOptimize(run("seatbelt", "true", at, false, false));
  state.SetLabel(state.range(0) ? "folder of 40,000 files" : "workspace");
}

void BM_PlainBwrap(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(std::system("/usr/bin/bwrap --ro-bind / / --unshare-all --die-with-parent true"));
}

BENCHMARK(BM_GitStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NpmInstall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Command)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBwrap)->Unit(benchmark::kMillisecond);

}  // namespace
