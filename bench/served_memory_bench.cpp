// The program's memory for the entries a served folder's mount holds: a folder of N files (in
// folders of 100) served and looked through whole (`find` and a `stat` of every file, so that the
// kernel holds each entry; or, the folder a repository, a `git status`, which looks from many
// threads at once), then the mount ended. Each row gives the heap in use per entry held
// (`heap_per_entry`), the growth of the process's resident memory per entry (`rss_per_entry`), and
// the resident memory once every mount has ended, against before the mount (`rss_after_end_kib`,
// `rss_before_kib`), and the heap still in use then beyond what it was before (`heap_after_end_kib`).
// Not a timed measure: one iteration each.
//
// As root or as an ordinary user. Sizes by the first argument (10,000 and 50,000 files, and the size
// TOLVET_SERVED_MEMORY_FILES names, such as 200000, with every entry open to the run); the second, 1
// for the repository; the third, 1 for a run's rules in a home's folder (`HomeRules`), else every
// entry open to it.
#include "sandbox/home_rules.hpp"
#include "served/folder.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using tolvet::platform::Reach;
using tolvet::platform::ServedFolder;
using tolvet::platform::ServeRules;

struct Open : ServeRules {
  Reach reach(int, const std::vector<std::string_view>&) const override { return Reach::write; }
};

// The heap in use now, in bytes.
double heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// The process's resident memory now, in KiB.
double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

void BM_MemoryPerEntry(benchmark::State& state) {
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  if (!tolvet::platform::can_serve()) return state.SkipWithError("this account cannot serve a folder");
  const int files = static_cast<int>(state.range(0));
  const bool repository = state.range(1) != 0;
  const bool home_rules = state.range(2) != 0;
  std::string t = (fs::temp_directory_path() / "tolvet-memory-bench-XXXXXX").native();
  const fs::path dir = ::mkdtemp(t.data());
  const fs::path real = dir / "real";
  for (int i = 0; i < files; ++i) {
    const fs::path p = real / ("folder-" + std::to_string(i / 100)) / ("a-file-of-the-project-" + std::to_string(i) + ".txt");
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p) << "x\n";
  }
  if (repository &&
      std::system(("cd '" + real.native() + "' && git init -q && git add -A && git -c user.name=b -c user.email=b@x "
                   "commit -qm files && find . -path ./.git -prune -o -type f -exec touch -d @1700000000 {} + && "
                   "git status --short > /dev/null")
                      .c_str()) != 0)
    return state.SkipWithError("cannot make the repository");
  const double entries = files + files / 100.0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const double heap_before = heap_in_use(), rss_before = resident_kib();
    double heap_held = 0, rss_held = 0;
    {
      std::shared_ptr<const ServeRules> rules = std::make_shared<Open>();
      if (home_rules) rules = std::make_shared<tolvet::sandbox::HomeRules>(fs::path("real"), real);
      ServedFolder served(real, true, rules, dir / "served");
      const std::string look = "cd '" + served.mount_point().native() + "' && " +
                               (repository ? std::string("git status --short > /dev/null")
                                           : std::string("find . -type f -print0 | xargs -0 stat -c %s > /dev/null"));
      if (std::system(look.c_str()) != 0) state.SkipWithError("the look through the mount failed");
      heap_held = heap_in_use();
      rss_held = resident_kib();
    }
    tolvet::platform::settle_served();
    state.counters["heap_per_entry"] = (heap_held - heap_before) / entries;
    state.counters["rss_per_entry"] = (rss_held - rss_before) * 1024.0 / entries;
    state.counters["rss_before_kib"] = rss_before;
    state.counters["rss_after_end_kib"] = resident_kib();
    state.counters["heap_after_end_kib"] = (heap_in_use() - heap_before) / 1024.0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_MemoryPerEntry)
    ->Args({10000, 0, 0})
    ->Args({50000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({50000, 1, 0})
    ->Args({10000, 1, 1})
    ->Args({50000, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A further size, from the environment.
[[maybe_unused]] const bool further_size = [] {
  const char* named = std::getenv("TOLVET_SERVED_MEMORY_FILES");
  const long files = named ? std::strtol(named, nullptr, 10) : 0;
  if (files <= 0) return false;
  benchmark::RegisterBenchmark("BM_MemoryPerEntry", BM_MemoryPerEntry)
      ->Args({files, 0, 0})
      ->Args({files, 1, 0})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();
