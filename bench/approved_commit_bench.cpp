// An approved `git add -A && git commit` of 1,000 changed files in a folder the person allowed, served
// as the agent's runs there are with the repository writable, against the same approved commit in
// the agent's workspace, which is not served. Before each pair every file of both repositories is
// changed again (untimed); the two commits are then run in turn, so that whatever else the machine
// does weighs on each alike. Each one's median is reported in milliseconds, and the ratio of the
// allowed folder's to the workspace's ("served_x"), which should stay under 1.5, with the requests
// the served folder was sent for each commit, by kind ("s.<KIND>"), and the processor time the
// program took meanwhile, its served folder's threads' with the run's own start and end
// ("served_cpu_ms").
//
// Beside them, the same commit run by the shell with no sandbox, so that the served folder's own
// part stands apart from the run's: on the disk, in the folder served with the approved run's rules
// (its `ServedFolder` made and ended for each commit, as a run's is), and, as root, through a minimal
// passthrough on the same libfuse (the floor this kernel's FUSE allows), each with its requests.
#include "sandbox/run.hpp"

#include "sandbox/home_rules.hpp"

#include "served/folder.hpp"
#include "served/prepare.hpp"
#include "served_folder_floor.hpp"
#include "support/figures.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using tolvet::bench::median;

constexpr int kFiles = 1000;

// The processor time this process has taken so far, every thread's (the served folder's among
// them), in milliseconds.
double own_cpu_ms() {
  rusage r {};
  ::getrusage(RUSAGE_SELF, &r);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

std::map<std::string, double> served_counts() {
  std::map<std::string, double> out;
  for (const auto& [k, v] : tolvet::platform::serving::requests_served()) out[k] = static_cast<double>(v);
  return out;
}

// The requests since `before`, added to `sum`.
void add_counts(std::map<std::string, double>& sum, const std::map<std::string, double>& before,
                const std::map<std::string, double>& after) {
  for (const auto& [k, v] : after) sum[k] += v - before.at(k);
}

void give_counts(benchmark::State& state, const std::string& prefix, const std::map<std::string, double>& sum, int n) {
  for (const auto& [k, v] : sum)
    if (v > 0 && n > 0) state.counters[prefix + k] = v / n;
}

struct Place {
  fs::path dir, human, project, workspace, plain, floored;
  int round = 0;

  Place() {
    dir = tolvet::bench::place_beside("tolvet-approved-commit-bench");
    human = dir / "human";
    project = human / "proj";
    workspace = dir / "data" / "workspaces" / "1-bench";
    plain = dir / "plain";
    floored = dir / "floored";
    tolvet::bench::use_homes(human, dir / "data");
    for (const fs::path& repo : {project, workspace, plain, floored}) {
      change(repo);
      const std::string init = "cd '" + repo.native() +
                               "' && git init -q && git add -A && git -c user.name=P -c user.email=p@x commit -qm first";
      if (std::system(init.c_str()) != 0) std::abort();
    }
  }
  ~Place() {
    // The mounts kept for the folder's next run end first, then the folders go.
    tolvet::platform::settle_served();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void change(const fs::path& repo) const {
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = repo / "src" / std::to_string(i % 20) / ("f" + std::to_string(i) + ".c");
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "int x = " << round << ";\n";
    }
  }
};

double commit(const Place& p, const fs::path& folder, bool allowed, const char* command = nullptr) {
  tolvet::sandbox::RunOptions o;
  o.approved = true;
  if (allowed) {
    o.allowed.push_back(p.project);
    o.repository = true;
  }
  const auto start = Clock::now();
  const tolvet::sandbox::Output out = tolvet::sandbox::run(
      "seatbelt", command ? command : "git add -A && git -c user.name=A -c user.email=a@x commit -qm round", folder, false,
      true, o);
  const double ms = tolvet::bench::ms_since(start);
  if (out.code != 0) {
    std::fprintf(stderr, "the commit failed: %s\n", out.stderr_text.c_str());
    std::abort();
  }
  return ms;
}

void ApprovedCommitOfAThousandFiles(benchmark::State& state) {
  if (!tolvet::platform::can_serve()) {
    state.SkipWithError("this account cannot mount the sandbox's file system here");
    return;
  }
  Place p;
  std::vector<double> served, workspace, cpu;
  std::map<std::string, double> counts;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++p.round;
    p.change(p.project);
    p.change(p.workspace);
    state.ResumeTiming();
    const auto before = served_counts();
    const double cpu0 = own_cpu_ms();
    served.push_back(commit(p, p.project, true));
    cpu.push_back(own_cpu_ms() - cpu0);
    add_counts(counts, before, served_counts());
    workspace.push_back(commit(p, p.workspace, false));
    ++n;
  }
  state.counters["served_ms"] = median(served);
  state.counters["workspace_ms"] = median(workspace);
  state.counters["served_x"] = median(workspace) > 0 ? median(served) / median(workspace) : 0;
  state.counters["served_cpu_ms"] = median(cpu);
  give_counts(state, "s.", counts, n);
}

}  // namespace

BENCHMARK(ApprovedCommitOfAThousandFiles)->Iterations(9)->Unit(benchmark::kMillisecond);

namespace {

// The same pair for a command that does nothing, and for `git status`: what serving the folder
// costs a run before any of the commit's own work.
void ApprovedRunsBesideTheCommit(benchmark::State& state) {
  if (!tolvet::platform::can_serve()) {
    state.SkipWithError("this account cannot mount the sandbox's file system here");
    return;
  }
  Place p;
  std::vector<double> served_true, workspace_true, served_status, workspace_status;
  for (auto _ : state) {
    served_true.push_back(commit(p, p.project, true, "true"));
    workspace_true.push_back(commit(p, p.workspace, false, "true"));
    served_status.push_back(commit(p, p.project, true, "git status --short >/dev/null"));
    workspace_status.push_back(commit(p, p.workspace, false, "git status --short >/dev/null"));
  }
  state.counters["served_true_ms"] = median(served_true);
  state.counters["workspace_true_ms"] = median(workspace_true);
  state.counters["served_status_ms"] = median(served_status);
  state.counters["workspace_status_ms"] = median(workspace_status);
}

}  // namespace

BENCHMARK(ApprovedRunsBesideTheCommit)->Iterations(9)->Unit(benchmark::kMillisecond);

namespace {

const char* const kCommit = "git add -A && git -c user.name=A -c user.email=a@x commit -qm round";

// The milliseconds the commit takes run by the shell in `at`.
double shell_commit(const fs::path& at) {
  const std::string cmd = "cd '" + at.native() + "' && " + kCommit;
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "the commit failed in %s\n", at.c_str());
    std::abort();
  }
  return tolvet::bench::ms_since(start);
}

// The commit with no sandbox: on the disk, in the folder served with an approved run's rules, and
// (as root) through the floor.
void CommitServedAloneAgainstTheFloor(benchmark::State& state) {
  if (!tolvet::platform::can_serve()) {
    state.SkipWithError("this account cannot mount the sandbox's file system here");
    return;
  }
  Place p;
  const fs::path under = p.dir / "data" / tolvet::platform::kServedFolder;
  const fs::path floor_at = p.dir / "floor";
  fs::create_directories(floor_at);
  const bool floored = ::geteuid() == 0;
  std::vector<double> disk, served, on_floor, cpu;
  std::map<std::string, double> scounts, fcounts;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++p.round;
    for (const fs::path& repo : {p.project, p.plain, p.floored}) p.change(repo);
    state.ResumeTiming();
    disk.push_back(shell_commit(p.plain));
    {
      tolvet::sandbox::Approval a;
      a.repository = true;
      auto rules = std::make_shared<tolvet::sandbox::HomeRules>(fs::path("proj"), p.project, a);
      tolvet::platform::ServedFolder f(p.project, true, rules, under);
      const auto before = served_counts();
      const double cpu0 = own_cpu_ms();
      served.push_back(shell_commit(f.mount_point()));
      cpu.push_back(own_cpu_ms() - cpu0);
      add_counts(scounts, before, served_counts());
    }
    if (floored) {
      // Mounted anew for each commit: it holds what the kernel kept, and hears of no change on the disk.
      bench::Passthrough floor(p.floored, floor_at);
      const auto before = floor.requests();
      on_floor.push_back(shell_commit(floor_at));
      for (const auto& [k, v] : floor.requests()) fcounts[k] += static_cast<double>(v - before.at(k));
    }
    ++n;
  }
  state.counters["disk_ms"] = median(disk);
  state.counters["served_ms"] = median(served);
  state.counters["x_disk"] = median(disk) > 0 ? median(served) / median(disk) : 0;
  state.counters["served_cpu_ms"] = median(cpu);
  if (floored) {
    state.counters["floor_ms"] = median(on_floor);
    state.counters["x_floor"] = median(on_floor) > 0 ? median(served) / median(on_floor) : 0;
  }
  give_counts(state, "s.", scounts, n);
  give_counts(state, "f.", fcounts, n);
  tolvet::platform::settle_served();
}

}  // namespace

BENCHMARK(CommitServedAloneAgainstTheFloor)->Iterations(9)->Unit(benchmark::kMillisecond);
