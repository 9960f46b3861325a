// The start of a run in a folder the person allowed whose kept mount holds many entries: `true` run
// by a rule through `sandbox::run` in a repository of 50,000 files, just after a run there that read
// them all (`cat` of every file, arg 0, or `git status`, arg 1), against `true` there in a fresh mount
// (nothing held yet), in the mount kept from that `true` (little held), in the agent's workspace
// (confined) and in plain bubblewrap (`bwrap --ro-bind / / --unshare-all true`). Each iteration runs
// them in turn, so that whatever else the machine does weighs on each alike; each one's median is
// reported in milliseconds: `held_now_ms` right after the run that read the files, `held_ms` once the
// program's look through the mount at what that run read is done (`between_ms`, given apart), with
// the ratios to the fresh mount's (`held_x_fresh`, `held_now_x_fresh`, target within 1.2x), to the
// kept mount's with little held, the workspace's and plain bubblewrap's; `held_entries` the entries
// the kernel holds of the folder after the run that read them, beside `files_folders`, the files and
// folders there but the repository's (the project's own folder among them).
//
// The home is a temporary one beside the current folder (HOME), the data home beside it. Sizes by
// the environment: TOLVET_BENCH_LARGE_FILES (50000), in folders of a hundred.
#include "sandbox/run.hpp"

#include "sandbox/prepare.hpp"
#include "sandbox/workspace.hpp"
#include "served/folder.hpp"
#include "served/prepare.hpp"
#include "support/figures.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using tolvet::bench::sized;
using tolvet::bench::sh;
using tolvet::bench::median;
using tolvet::bench::ms_since;
using tolvet::bench::place_beside;
using tolvet::bench::use_homes;

struct Place {
  fs::path dir, human, project, workspace;
  std::size_t entries = 0;  // files and folders of the project but its repository's, its own folder too

  Place() {
    // As the program itself: as many open files as the account may (the mount holds one per folder).
    if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0) {
      r.rlim_cur = r.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
    dir = place_beside("tolvet-held-start-bench");
    human = dir / "human";
    project = human / "proj";
    use_homes(human, dir / "data");
    const int files = sized("TOLVET_BENCH_LARGE_FILES", 50000);
    for (int i = 0; i < files; ++i) {
      const fs::path p = project / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt");
      if (i % 100 == 0) fs::create_directories(p.parent_path());
      std::ofstream(p) << "x " << i << "\n";
    }
    // A repository, committed, its files older than its index, as a person's are.
    sh("cd '" + project.native() +
       "' && git init -q && git add -A && git -c user.name=P -c user.email=p@x commit -qm first && "
       "find . -path ./.git -prune -o -type f -exec touch -d @1700000000 {} + && git status --short >/dev/null");
    for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == project / ".git") it.disable_recursion_pending();
      else ++entries;
    }
    ++entries;
    workspace = tolvet::sandbox::workspace(dir / "data" / "workspaces", 1, "bench");
    // What was changed within the last two seconds is read again at every run (`settled`).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~Place() {
    tolvet::sandbox::allowed_folder_kept(project, false);
    tolvet::platform::settle_served();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Plain bubblewrap running `true`, as a shell would start it.
double plain_bwrap() {
  const auto start = Clock::now();
  const char* argv[] = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-all", "true", nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    throw std::runtime_error("cannot start bwrap");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("bwrap failed");
  return ms_since(start);
}

double timed_run(const std::string& command, const fs::path& folder, bool by_rule, const Place& p) {
  tolvet::sandbox::RunOptions o;
  o.by_rule = by_rule;
  if (by_rule) o.allowed.push_back(p.project);
  const auto start = Clock::now();
  const tolvet::sandbox::Output out = tolvet::sandbox::run("seatbelt", command, folder, false, by_rule, o);
  const double ms = ms_since(start);
  if (out.code != 0) throw std::runtime_error("the run of " + command + " failed: " + out.stderr_text);
  return ms;
}

void BM_TrueAfterAllHeld(benchmark::State& state) {
  if (!tolvet::platform::can_serve()) {
    state.SkipWithError("this account cannot mount the sandbox's file system here");
    return;
  }
  const bool by_status = state.range(0) == 1;
  const std::string reader = by_status ? "git status --short >/dev/null"
                                       : "find . -path ./.git -prune -o -type f -exec cat {} + >/dev/null";
  std::vector<double> bwrap, workspace, fresh, kept, hold, held_now, between, held, entries;
  try {
    Place p;
    const fs::path real = fs::canonical(p.project);
    // Once before timing: what a first run makes or reads once.
    timed_run("true", p.workspace, false, p);
    timed_run("true", p.project, true, p);
    for (auto _ : state) {
      // Nothing of the folder kept: the next run there makes its mount anew.
      tolvet::platform::settle_served();
      bwrap.push_back(plain_bwrap());
      workspace.push_back(timed_run("true", p.workspace, false, p));
      fresh.push_back(timed_run("true", p.project, true, p));
      kept.push_back(timed_run("true", p.project, true, p));
      hold.push_back(timed_run(reader, p.project, true, p));
      entries.push_back(static_cast<double>(tolvet::platform::serving::entries_held(real)));
      held_now.push_back(timed_run("true", p.project, true, p));
      const auto start = Clock::now();
      tolvet::platform::serving::settle_refreshes();
      between.push_back(ms_since(start));
      held.push_back(timed_run("true", p.project, true, p));
    }
    state.counters["files_folders"] = static_cast<double>(p.entries);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double f = median(fresh);
  state.counters["bwrap_ms"] = median(bwrap);
  state.counters["workspace_ms"] = median(workspace);
  state.counters["fresh_ms"] = f;
  state.counters["kept_ms"] = median(kept);
  state.counters["reader_ms"] = median(hold);
  state.counters["held_now_ms"] = median(held_now);
  state.counters["between_ms"] = median(between);
  state.counters["held_ms"] = median(held);
  state.counters["held_entries"] = median(entries);
  state.counters["held_x_fresh"] = median(held) / f;
  state.counters["held_now_x_fresh"] = median(held_now) / f;
  state.counters["held_x_kept"] = median(held) / median(kept);
  state.counters["held_x_workspace"] = median(held) / median(workspace);
  state.counters["held_x_bwrap"] = median(held) / median(bwrap);
  state.SetLabel(by_status ? "after git status" : "after cat of every file");
}
BENCHMARK(BM_TrueAfterAllHeld)->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
