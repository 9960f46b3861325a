// A run's `git status` in a folder the person allowed, just after the person's clone of 12,000 files
// (its index racily clean: written in the second its files were), against the person's own on the
// disk. Each round makes the index racy anew (its time set back to its files'), then runs in turn
// the served run's first and second `git status` and the disk's first and second. Each one's median
// is reported in milliseconds, and the ratio of the served run's second to the disk's second
// ("second_x"), which should stay under 1.5: the run's git reads the index refreshed once for all.
// A confined `true` by the same rule after each round's second (`true_ms`) gives the run's start alone,
// which the disk's status never pays: taken off the served second's for `second_x_past_start`.
#include "sandbox/run.hpp"

#include "sandbox/prepare.hpp"
#include "served/folder.hpp"
#include "support/figures.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using tolvet::bench::median;

constexpr int kFiles = 12000;

struct Place {
  fs::path dir, human, project;

  Place() {
    dir = tolvet::bench::place_beside("tolvet-racy-index-bench");
    human = dir / "human";
    project = human / "proj";
    tolvet::bench::use_homes(human, dir / "data");
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = project / "src" / std::to_string(i % 120) / ("f" + std::to_string(i) + ".c");
      if (i < 120) fs::create_directories(p.parent_path());
      std::ofstream(p) << "int x = " << i << ";\n";
    }
    if (std::system(("cd '" + project.native() + "' && git init -q && git add -A && git -c user.name=P -c "
                     "user.email=p@x commit -qm first && find . -path ./.git -prune -o -type f -exec touch -d "
                     "@1700000000 {} + && git add -A")
                        .c_str()) != 0)
      std::abort();
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The index made racily clean: written, as far as its time says, in the second its files were.
  void racy() const {
    const std::string again = "cd '" + project.native() + "' && git update-index --really-refresh -q; touch -d @1700000000 .git/index";
    if (std::system(again.c_str()) != 0) std::abort();
  }
};

double served(const Place& p, const std::string& command) {
  tolvet::sandbox::RunOptions o;
  o.by_rule = true;
  o.allowed.push_back(p.project);
  const auto start = Clock::now();
  const tolvet::sandbox::Output out = tolvet::sandbox::run("seatbelt", command, p.project, false, true, o);
  const double ms = tolvet::bench::ms_since(start);
  if (out.code != 0) {
    std::fprintf(stderr, "the run of %s failed: %s\n", command.c_str(), out.stderr_text.c_str());
    std::abort();
  }
  return ms;
}

double served_status(const Place& p) { return served(p, "git status --short >/dev/null"); }

double disk_status(const Place& p) {
  const auto start = Clock::now();
  if (std::system(("cd '" + p.project.native() + "' && git status --short >/dev/null").c_str()) != 0) std::abort();
  return tolvet::bench::ms_since(start);
}

void StatusAfterARacilyCleanIndex(benchmark::State& state) {
  if (!tolvet::platform::can_serve()) {
    state.SkipWithError("this account cannot mount the sandbox's file system here");
    return;
  }
  Place p;
  std::vector<double> served_first, served_second, start_only, disk_first, disk_second;
  for (auto _ : state) {
    state.PauseTiming();
    p.racy();
    state.ResumeTiming();
    served_first.push_back(served_status(p));
    served_second.push_back(served_status(p));
    start_only.push_back(served(p, "true"));
    disk_first.push_back(disk_status(p));
    disk_second.push_back(disk_status(p));
  }
  state.counters["served_first_ms"] = median(served_first);
  state.counters["served_second_ms"] = median(served_second);
  state.counters["disk_first_ms"] = median(disk_first);
  state.counters["disk_second_ms"] = median(disk_second);
  state.counters["second_x"] = median(disk_second) > 0 ? median(served_second) / median(disk_second) : 0;
  state.counters["true_ms"] = median(start_only);
  state.counters["second_x_past_start"] =
      median(disk_second) > 0 ? (median(served_second) - median(start_only)) / median(disk_second) : 0;
  tolvet::sandbox::allowed_folder_kept(p.project, false);
}

}  // namespace

BENCHMARK(StatusAfterARacilyCleanIndex)->Iterations(5)->Unit(benchmark::kMillisecond);
