// A project's ordinary work run in a folder of the person's home that a rule allows (served through
// the sandbox's own file system) against the same in the agent's workspace (bound as it is): `git
// status` in repositories of 10,000 and 50,000 files, `git add -A && git commit` of 1,000 changed
// files, `git log -p | wc -c`, `grep -rl` over 10,000 files, `find . -type f | wc -l`, reading and
// writing one large file, a small C build and an `npm install` of a local tarball. Each task is timed
// inside the run, on its first time in the run's mount ("first") and on a second time in the same
// mount ("later"), so that a run's start is not in it. Also one command (`true`) confined in a folder
// of 40,000 files, against plain bubblewrap: what a run costs to start. The targets: the allowed
// folder within 1.5x of the workspace on a later run and 2x on a first; the command within 2.5x of
// bubblewrap.
#include "sandbox/run.hpp"
#include "served/folder.hpp"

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
// A project's files are older than the index that records them, as a person's are: none is then
// "racily clean", which a run that may not write the index would hash again at every status.
const std::string kOlder = "find . -type f -exec touch -d @1700000000 {} +";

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
    project_50k = human / "projects" / "large";
    workspace_50k = data / "workspaces" / "2-bench";
    for (const fs::path& at : {project, workspace}) make_project(at);
    for (const fs::path& at : {project_50k, workspace_50k}) make_repository(at, 50000);
    for (int i = 0; i < 40000; ++i) write(big / std::to_string(i / 1000) / std::to_string(i), "");
  }
  fs::path project_50k, workspace_50k;
  // A repository of `files` small files, committed.
  static void make_repository(const fs::path& at, int files) {
    for (int i = 0; i < files; ++i) write(at / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt"), "x\n");
    const std::string cmd = "cd '" + at.native() +
                            "' && " + kOlder + " && git init -q && git add -A && git -c user.name=b -c user.email=b@x commit -qm b";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the repository");
  }
  ~Homes() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void make_project(const fs::path& at) {
    for (int i = 0; i < 10000; ++i)
      write(at / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt"), i % 997 ? "x\n" : "x needle\n");
    for (const char* name : {"a", "b", "c"})
      write(at / "c" / (std::string(name) + ".c"),
            "int " + std::string(name) + "_f(int x) { return x * 3 + 1; }\n" +
                (std::string(name) == "a" ? "int b_f(int);int c_f(int);int main(void){return a_f(1)+b_f(2)+c_f(3)>0?0:1;}\n"
                                          : ""));
    write(at / "pkg" / "package.json", R"({"name":"local-pkg","version":"1.0.0","main":"index.js"})");
    write(at / "pkg" / "index.js", "module.exports = 1;\n");
    write(at / "package.json", R"({"name":"app","version":"1.0.0","private":true})");
    const std::string cmd = "cd '" + at.native() +
                            "' && " + kOlder + " && git init -q && git add -A && git -c user.name=b -c user.email=b@x commit -qm b && "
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

// Times `task` inside a run in the project (arg 0: 1) or the workspace (0), after `prepare` (not
// timed): on a first run in the folder, its mount made for it (arg 1: 0), or on a later run, the
// mount of the run before kept with what the kernel holds of it (1).
void timed(benchmark::State& state, const std::string& prepare, const std::string& task, bool large = false,
           bool approved = false) {
  const fs::path at = large ? (state.range(0) ? homes().project_50k : homes().workspace_50k)
                            : (state.range(0) ? homes().project : homes().workspace);
  const std::string command = "set -e; " + prepare + "s=$(date +%s%N); " + task + " >/dev/null; e=$(date +%s%N); echo $((e - s))";
  // The run before a later one.
  // A command that writes the repository runs as the person approved it.
  tolvet::sandbox::RunOptions options;
  options.approved = approved;
  if (approved) options.named = {at};
  if (state.range(1)) run("seatbelt", command, at, false, approved, options);
  for (auto _ : state) {
    if (!state.range(1)) {
      state.PauseTiming();
      tolvet::platform::settle_served();
      state.ResumeTiming();
    }
    const auto out = run("seatbelt", command, at, false, approved, options);
    if (out.code != 0 || !out.refused_home.empty()) {
      state.SkipWithError((task + ": " + out.stderr_text).c_str());
      return;
    }
    state.SetIterationTime(std::stod(out.stdout_text) / 1e9);
  }
  state.SetLabel(std::string(state.range(0) ? "allowed folder" : "workspace") + (state.range(1) ? ", later run" : ", first run"));
}

// The 1,000 files an add and commit takes, changed first.
constexpr const char* kChange =
    "for f in $(git ls-files src | head -1000); do echo $$ >> \"$f\"; done; ";

void BM_Status10k(benchmark::State& state) { timed(state, "", "git status --short"); }
void BM_Status50k(benchmark::State& state) { timed(state, "", "git status --short", true); }
void BM_AddCommit(benchmark::State& state) {
  timed(state, kChange, "git add -A && git -c user.name=b -c user.email=b@x commit -qm c", false, true);
}
void BM_LogPatch(benchmark::State& state) { timed(state, "", "git log -p | wc -c"); }
void BM_Grep(benchmark::State& state) { timed(state, "", "grep -rl needle src"); }
void BM_Find(benchmark::State& state) { timed(state, "", "find . -type f | wc -l"); }
// One file of 200 MiB (the disk's room and the bench's time keep it below 500 MiB).
void BM_WriteLarge(benchmark::State& state) { timed(state, "rm -f large.bin; ", "head -c 209715200 /dev/zero > large.bin"); }
void BM_ReadLarge(benchmark::State& state) {
  // Through a pipe: cat reads nothing it writes to /dev/null itself.
  timed(state, "[ -f large.bin ] || head -c 209715200 /dev/zero > large.bin; ", "cat large.bin | wc -c");
}

#define TASK(name) BENCHMARK(name)->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)
TASK(BM_Status10k);
TASK(BM_Status50k);
TASK(BM_AddCommit);
TASK(BM_LogPatch);
TASK(BM_Grep);
TASK(BM_Find);
TASK(BM_WriteLarge);
TASK(BM_ReadLarge);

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
