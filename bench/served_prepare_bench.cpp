// The preparation of a large repository's mount ahead of its first run (as when the person gives a
// folder rule), and that first run's `git status` against the disk's, in one interleaved run: each
// iteration takes every mount of the folder off, prepares it anew and runs `git status` on the disk
// and then in the prepared mount, in turn. Arg 0 prepares it as the served folder does
// (`prepare_served`, every entry there to write) and runs `git status` in the mount itself, its
// requests counted by kind (`s.*`); arg 1 as a folder rule has the sandbox do (`prepare_allowed`) and
// runs `git status` by that rule through `sandbox::run`, then `true` the same way (`true_ms`, a run's
// start alone, taken off the status's for `x_disk_past_start`). Each one's median: `prepare_ms` (until the
// preparation is done), `disk_ms`, `served_ms` and `x_disk` (target within 2x); whether it was walked
// whole: `held_entries` (the entries the kernel holds of it once prepared, the folder itself among
// them) and `held_folders` (the folders the program holds open) beside `entries` and `folders`, the
// files and folders there (the repository's object store, which the preparation leaves, apart:
// `object_entries`).
//
// The repository is made once, in a folder of the temporary folder named by its size and kept for
// later runs of the bench (TMPDIR chooses where), which is HOME while the bench runs; the data home
// is a temporary folder of its own. Sizes by the environment: TOLVET_BENCH_PREPARE_FILES (200000),
// TOLVET_BENCH_PREPARE_PER_FOLDER (50: 4,000 folders, in folders of a hundred).
#include "sandbox/prepare.hpp"
#include "sandbox/run.hpp"
#include "served/folder.hpp"
#include "served/prepare.hpp"
#include "support/figures.hpp"

#include "../platform/tests/served/open_folders.hpp"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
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
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolvet::platform::Reach;
using tolvet::platform::ServeRules;
using tolvet::platform::ServedFolder;

namespace {

using tolvet::bench::sized;
using tolvet::bench::sh;
using tolvet::bench::median;
using tolvet::bench::ms_since;
using tolvet::bench::use_homes;

struct Open : ServeRules {
  Reach reach(int, const std::vector<std::string_view>&) const override { return Reach::write; }
};

// Writes `text` to `p` whole, or throws.
void put(const fs::path& p, const std::string& text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write " + p.native());
  ::close(fd);
}

struct Repository {
  fs::path home, repo, data;
  std::size_t entries = 0, folders = 0, object_entries = 0;

  Repository() {
    // As the program itself: as many open files as the account may.
    if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0) {
      r.rlim_cur = r.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
    const int files = sized("TOLVET_BENCH_PREPARE_FILES", 200000);
    const int per = std::max(sized("TOLVET_BENCH_PREPARE_PER_FOLDER", 50), 1);
    home = fs::temp_directory_path() / ("tolvet-prepare-bench-" + std::to_string(files) + "-" + std::to_string(per));
    repo = home / "repo";
    if (!fs::exists(home / "made")) {
      std::error_code ec;
      fs::remove_all(home, ec);
      for (int i = 0; i < files; ++i) {
        const int leaf = i / per;
        const fs::path at = repo / "src" / std::to_string(leaf / 100) / std::to_string(leaf);
        if (i % per == 0) fs::create_directories(at);
        put(at / (std::to_string(i) + ".txt"), "x " + std::to_string(i) + "\n");
      }
      // Committed once, its files then older than its index, as a person's are.
      sh("cd '" + repo.native() +
         "' && git init -q && git add -A && git -c user.name=P -c user.email=p@x commit -qm first && "
         "find . -path ./.git -prune -o -type f -exec touch -d @1700000000 {} + && git status --short >/dev/null");
      put(home / "made", "");
    }
    for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == repo / ".git" / "objects") {
        for (const auto& e : fs::recursive_directory_iterator(it->path())) {
          (void)e;
          ++object_entries;
        }
        it.disable_recursion_pending();
        ++object_entries;
        continue;
      }
      ++entries;
      if (it->is_directory()) ++folders;
    }
    ++entries;
    ++folders;
    std::string t = (fs::temp_directory_path() / "tolvet-prepare-bench-data-XXXXXX").native();
    data = ::mkdtemp(t.data());
    use_homes(home, data);
    repo = fs::canonical(repo);
  }
  ~Repository() {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
};

Repository& repository() {
  static Repository r;
  return r;
}

const std::string kStatus = "git status --short >/dev/null";

double shell_status(const fs::path& at) {
  const auto start = Clock::now();
  if (std::system(("cd '" + at.native() + "' && " + kStatus).c_str()) != 0)
    throw std::runtime_error("git status failed in " + at.native());
  return ms_since(start);
}

void BM_Prepare(benchmark::State& state) {
  namespace platform = tolvet::platform;
  const bool by_rule = state.range(0) == 1;
  if (!platform::can_serve()) {
    state.SkipWithError("this account cannot mount the sandbox's file system here");
    return;
  }
  std::vector<double> prepare, disk, served, held, held_folders, start_only;
  std::map<std::string, std::vector<double>> requests;
  try {
    Repository& r = repository();
    const fs::path under = r.data / "served";
    for (auto _ : state) {
      // Nothing of the folder mounted: the preparation makes its mount anew.
      platform::settle_served();
      const auto start = Clock::now();
      if (by_rule) {
        tolvet::sandbox::prepare_allowed(r.repo);
      } else {
        platform::prepare_served(r.repo, true, [] { return std::make_shared<Open>(); }, under);
      }
      platform::settle_prepared();
      prepare.push_back(ms_since(start));
      held.push_back(static_cast<double>(platform::serving::entries_held(r.repo)));
      held_folders.push_back(static_cast<double>(folders_open_in(r.repo)));
      disk.push_back(shell_status(r.repo));
      if (by_rule) {
        tolvet::sandbox::RunOptions o;
        o.by_rule = true;
        o.allowed.push_back(r.repo);
        const auto at = Clock::now();
        const tolvet::sandbox::Output out = tolvet::sandbox::run("seatbelt", kStatus, r.repo, false, true, o);
        served.push_back(ms_since(at));
        if (out.code != 0) throw std::runtime_error("the run's git status failed: " + out.stderr_text);
        // The start of a run there alone, in the mount now kept.
        const auto again = Clock::now();
        if (tolvet::sandbox::run("seatbelt", "true", r.repo, false, true, o).code != 0)
          throw std::runtime_error("the run of true failed");
        start_only.push_back(ms_since(again));
      } else {
        ServedFolder f(r.repo, true, std::make_shared<Open>(), under);
        std::map<std::string, std::uint64_t> before;
        for (const auto& [k, v] : f.requests()) before[k] = v;
        served.push_back(shell_status(f.mount_point()));
        for (const auto& [k, v] : f.requests()) requests[k].push_back(static_cast<double>(v - before[k]));
      }
    }
    if (by_rule) tolvet::sandbox::allowed_folder_kept(r.repo, false);
    platform::settle_served();
    state.counters["entries"] = static_cast<double>(r.entries);
    state.counters["folders"] = static_cast<double>(r.folders);
    state.counters["object_entries"] = static_cast<double>(r.object_entries);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["prepare_ms"] = median(prepare);
  state.counters["held_entries"] = median(held);
  state.counters["held_folders"] = median(held_folders);
  state.counters["disk_ms"] = median(disk);
  state.counters["served_ms"] = median(served);
  state.counters["x_disk"] = median(served) / median(disk);
  if (by_rule) {
    state.counters["true_ms"] = median(start_only);
    state.counters["x_disk_past_start"] = (median(served) - median(start_only)) / median(disk);
  }
  for (const auto& [k, v] : requests)
    if (median(v) > 0) state.counters["s." + k] = median(v);
  state.SetLabel(by_rule ? "prepared by a folder rule, status through a run" : "prepare_served, status in the mount");
}
BENCHMARK(BM_Prepare)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
