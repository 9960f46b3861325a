// An approved `git add -A && git commit` of 1,000 changed files in a folder the person allowed, served
// as the agent's runs there are with the repository writable, against the same approved commit in
// the agent's workspace, which is not served. Before each pair every file of both repositories is
// changed again (untimed); the two commits are then run in turn, so that whatever else the machine
// does weighs on each alike. Each one's median is reported in milliseconds, and the ratio of the
// allowed folder's to the workspace's ("served_x"), which should stay under 1.5.
#include "sandbox/run.hpp"

#include "served/folder.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 1000;

struct Place {
  fs::path dir, human, project, workspace;
  int round = 0;

  Place() {
    std::mt19937_64 rng{std::random_device{}()};
    // Beside the build rather than in /tmp, which a run gets its own of.
    dir = fs::current_path() / ("tolvet-approved-commit-bench-" + std::to_string(::getpid()) + "-" +
                                std::to_string(rng() % 1000000));
    human = dir / "human";
    project = human / "proj";
    workspace = dir / "data" / "workspaces" / "1-bench";
    ::setenv("HOME", human.c_str(), 1);
    ::setenv("TOLVET_HOME", (dir / "data").c_str(), 1);
    ::setenv("TOLVET_VAULT", "file", 1);
    for (const fs::path& repo : {project, workspace}) {
      change(repo);
      const std::string init = "cd '" + repo.native() +
                               "' && git init -q && git add -A && git -c user.name=P -c user.email=p@x commit -qm first";
      if (std::system(init.c_str()) != 0) std::abort();
    }
  }
  ~Place() {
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
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (out.code != 0) {
    std::fprintf(stderr, "the commit failed: %s\n", out.stderr_text.c_str());
    std::abort();
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void ApprovedCommitOfAThousandFiles(benchmark::State& state) {
  if (!tolvet::platform::can_serve()) {
    state.SkipWithError("this account cannot mount the sandbox's file system here");
    return;
  }
  Place p;
  std::vector<double> served, workspace;
  for (auto _ : state) {
    state.PauseTiming();
    ++p.round;
    p.change(p.project);
    p.change(p.workspace);
    state.ResumeTiming();
    served.push_back(commit(p, p.project, true));
    workspace.push_back(commit(p, p.workspace, false));
  }
  state.counters["served_ms"] = median(served);
  state.counters["workspace_ms"] = median(workspace);
  state.counters["served_x"] = median(workspace) > 0 ? median(served) / median(workspace) : 0;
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
