// A project's ordinary work in a folder served through the program's own file system, against the
// same work on the disk itself and through a minimal passthrough on the same libfuse (the floor this
// kernel's FUSE allows, serving a copy of the folder of its own), in one interleaved run: each iteration does the task in the three places in
// turn. The tasks: `grep -r` over the project's files, `git log -p`, `git status` in repositories of
// 10,000 and 50,000 files, `find`, reading and writing one large real file (its bytes checked), a
// small C build and an `npm install` of a local package. Each on a first run (the mounts made just
// for it), a second one (the mounts of the one run before kept, with what the kernel holds of them)
// and a later one (the mounts of two runs or more before), with, where TOLVET_BENCH_IDLE_S is set, a
// later `git status` 10k after that many seconds of no command in the kept mounts (as a person reading
// the agent's answer leaves them), each run in a mount of its own use (its
// `ServedFolder` made and ended, as a confined run's is), and `git status` 10k on a first run in a
// folder prepared ahead (`prepare_served`: mounted and listed whole before the run, as when the person
// gives a folder rule; the floor listed the same way). Between runs, what the program does once a
// run ends (its look through the mount at what the run read) is let finish, as the agent's turn
// between two commands lets it, and its time given apart (`between_ms`).
// Each row gives the three times, the served folder's against the disk and the floor, and the
// requests of the task sent to the served folder and to the floor, by kind (the 50,000 files have
// no floor: it would hold more descriptors than the account may open). The served folder's
// standard error is read at the end for libfuse's complaints ("Invalid argument").
//
// As root. Sizes by the environment: TOLVET_BENCH_FILES (10000), TOLVET_BENCH_LARGE_FILES (50000),
// TOLVET_BENCH_MIB (500), TOLVET_BENCH_IDLE_S (unset: no idle row; 600 for ten minutes). The targets: a second and a later run within 1.2x of the disk; a first run
// within 1.2x of the floor.
#include "served/folder.hpp"
#include "served/prepare.hpp"
#include "served_folder_floor.hpp"
#include "support/figures.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using tolvet::bench::sized;
using tolvet::bench::sh;

namespace fs = std::filesystem;
using tolvet::platform::Reach;
using tolvet::platform::ServedFolder;
using tolvet::platform::ServeRules;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Every entry there to write: what the rules cost is measured elsewhere.
struct Open : ServeRules {
  Reach reach(int, const std::vector<std::string_view>&) const override { return Reach::write; }
};

// Files older than the index that records them, as a person's are: none "racily clean".
const std::string kOlder = "find . -path ./.git -prune -o -type f -exec touch -d @1700000000 {} +";

// Ends the places' mounts (`Places`), before their folders go.
void end_places();

struct Homes {
  fs::path dir, project, floor_project, large, pattern, served, floor_at, floor_large_at, errors;
  std::uint64_t mib = static_cast<std::uint64_t>(sized("TOLVET_BENCH_MIB", 500));
  int saved_err = -1;
  Homes() {
    // As the program itself: as many open files as the account may (the floor holds one per entry).
    if (rlimit r {}; ::getrlimit(RLIMIT_NOFILE, &r) == 0) {
      r.rlim_cur = r.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
    std::string t = (fs::temp_directory_path() / "tolvet-served-bench-XXXXXX").native();
    dir = ::mkdtemp(t.data());
    project = dir / "app";
    floor_project = dir / "app-floor";
    large = dir / "large";
    pattern = dir / "pattern.bin";
    served = dir / "served";
    floor_at = dir / "floor";
    floor_large_at = dir / "floor-large";
    fs::create_directories(floor_at);
    fs::create_directories(floor_large_at);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    const int files = sized("TOLVET_BENCH_FILES", 10000);
    for (int i = 0; i < files; ++i)
      write(project / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt"), i % 997 ? "x\n" : "x needle\n");
    for (const char* name : {"a", "b", "c"})
      write(project / "c" / (std::string(name) + ".c"),
            "int " + std::string(name) + "_f(int x) { return x * 3 + 1; }\n" +
                (std::string(name) == "a" ? "int b_f(int);int c_f(int);int main(void){return a_f(1)+b_f(2)+c_f(3)>0?0:1;}\n"
                                          : ""));
    write(project / "pkg" / "package.json", R"({"name":"local-pkg","version":"1.0.0","main":"index.js"})");
    write(project / "pkg" / "index.js", "module.exports = 1;\n");
    write(project / "package.json", R"({"name":"app","version":"1.0.0","private":true})");
    // A history of a few commits, each changing a hundred files, for `git log -p`.
    std::string cmd = "cd '" + project.native() + "' && git init -q && git add -A && git -c user.name=b -c user.email=b@x commit -qm b";
    for (int c = 0; c < 20; ++c)
      cmd += " && for i in $(seq " + std::to_string(c * 100) + " " + std::to_string(c * 100 + 99) + "); do echo " +
             std::to_string(c) + " >> src/$((i / 100))/$i.txt; done && git -c user.name=b -c user.email=b@x commit -qam c" +
             std::to_string(c);
    cmd += " && tar -czf pkg.tgz --transform 's,^pkg,package,' pkg && " + kOlder + " && git status -s >/dev/null";
    sh(cmd);
    // The floor works on a copy of its own: it keeps what the kernel was told forever and watches
    // nothing, so the disk's run changing the folder behind it (a `node_modules` made anew) would
    // leave it listing what was removed. Its index refreshed for the copy's own inode numbers.
    sh("cp -a '" + project.native() + "' '" + floor_project.native() + "' && cd '" + floor_project.native() +
       "' && git status -s >/dev/null");
    const int big = sized("TOLVET_BENCH_LARGE_FILES", 50000);
    for (int i = 0; i < big; ++i) write(large / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt"), "x\n");
    sh("cd '" + large.native() + "' && git init -q && git add -A && git -c user.name=b -c user.email=b@x commit -qm b && " +
       kOlder + " && git status -s >/dev/null");
    sh("head -c " + std::to_string(mib << 20) + " /dev/urandom > '" + pattern.native() + "'");
    // The served folder's complaints, kept to be read at the end.
    errors = dir / "stderr.txt";
    std::fflush(stderr);
    saved_err = ::dup(2);
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~Homes() {
    // Made after the places, so ended before them: their mounts go first, and nothing of the folders is
    // removed through a mount.
    end_places();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Places;
Places& places(bool large);

Homes& homes() {
  // The places are made first, so that they are still there when the homes end their mounts at the
  // program's exit (statics end in the reverse of their making), whichever row asks for the homes first.
  places(false);
  static Homes h;
  return h;
}

// The three places a task is done in: the disk, the served folder, the floor. The large folder has
// no floor: the floor holds a descriptor for every entry the kernel knows, which for that folder is
// more than the account may open, and would leave none to the served folder in the same process.
struct Places {
  explicit Places(bool big) : large(big) {}
  bool large;
  bool floored() const { return !large; }
  std::unique_ptr<ServedFolder> served;
  std::unique_ptr<bench::Passthrough> floor;
  fs::path real() const { return large ? homes().large : homes().project; }
  fs::path floor_real() const { return homes().floor_project; }
  fs::path floor_point() const { return large ? homes().floor_large_at : homes().floor_at; }
  // Fresh mounts: nothing of the folder held by the kernel.
  void anew() {
    served.reset();
    floor.reset();
    tolvet::platform::settle_served();
    served = std::make_unique<ServedFolder>(real(), true, std::make_shared<Open>(), homes().served);
    if (floored()) floor = std::make_unique<bench::Passthrough>(floor_real(), floor_point());
  }
  void keep() {
    if (!served) anew();
  }
  // The run in the served folder ends and the next one starts, in the mount kept for it; the seconds
  // the program's own work between them took.
  double next_run() {
    served.reset();
    const auto start = std::chrono::steady_clock::now();
    tolvet::platform::serving::settle_refreshes();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    served = std::make_unique<ServedFolder>(real(), true, std::make_shared<Open>(), homes().served);
    return took;
  }
  // Fresh mounts, each listed whole before the run: the served folder by its own preparation.
  void prepared() {
    served.reset();
    floor.reset();
    tolvet::platform::settle_served();
    tolvet::platform::prepare_served(real(), true, [] { return std::make_shared<Open>(); }, homes().served);
    tolvet::platform::settle_prepared();
    served = std::make_unique<ServedFolder>(real(), true, std::make_shared<Open>(), homes().served);
    if (!floored()) return;
    floor = std::make_unique<bench::Passthrough>(floor_real(), floor_point());
    if (std::system(("ls -laR '" + floor_point().native() + "' >/dev/null").c_str()) != 0)
      throw std::runtime_error("cannot list the floor");
  }
};

Places& places(bool large) {
  static Places small(false), big(true);
  return large ? big : small;
}

void end_places() {
  for (const bool large : {false, true}) {
    places(large).served.reset();
    places(large).floor.reset();
  }
  tolvet::platform::settle_served();
}

std::map<std::string, std::uint64_t> served_counts(const ServedFolder& f) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [k, v] : f.requests()) out[k] = v;
  return out;
}

// The seconds `task` takes run by the shell in `at`.
double timed(const fs::path& at, const std::string& task) {
  const std::string cmd = "cd '" + at.native() + "' && " + task;
  const auto start = std::chrono::steady_clock::now();
  const int code = std::system(cmd.c_str());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (code != 0) throw std::runtime_error("failed in " + at.native() + ": " + task);
  return took;
}

struct Task {
  std::string prepare;  // before each, not timed
  std::string run;
  std::string check;    // after each, not timed, on the real folder
};

// Does `task` on the disk, the served folder and the floor in turn, on a first run (arg 0), a second
// one (arg 1), a later one (arg 2) or a later one after the idle seconds (arg 3), or a first run in
// mounts listed before (`ahead`), and gives the times and request counts.
void pair(benchmark::State& state, const Task& task, bool large = false, bool ahead = false) {
  Places& p = places(large);
  const int which = static_cast<int>(state.range(0));
  double disk = 0, served = 0, floor = 0, ahead_took = 0, between = 0;
  std::map<std::string, double> sreq, freq;
  int n = 0;
  try {
    for (auto _ : state) {
      state.PauseTiming();
      if (which != 0) {
        // Fresh mounts for a second run, kept ones for a later; the run before in the same mounts.
        if (which == 1) p.anew();
        else p.keep();
        for (const fs::path& at : {p.served->mount_point(), p.floor_point()}) {
          if (at == p.floor_point() && !p.floor) continue;
          if (!task.prepare.empty()) timed(at, task.prepare);
          timed(at, task.run);
        }
        between += p.next_run();
        if (which == 3) std::this_thread::sleep_for(std::chrono::seconds(sized("TOLVET_BENCH_IDLE_S", 0)));
      } else if (ahead) {
        const auto start = std::chrono::steady_clock::now();
        p.prepared();
        ahead_took += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      } else {
        p.anew();
      }
      const auto run_in = [&](const fs::path& at) {
        if (!task.prepare.empty()) timed(at, task.prepare);
        const double t = timed(at, task.run);
        if (!task.check.empty()) timed(at == p.floor_point() ? p.floor_real() : p.real(), task.check);
        return t;
      };
      disk += run_in(p.real());
      const auto s0 = served_counts(*p.served);
      served += run_in(p.served->mount_point());
      for (const auto& [k, v] : served_counts(*p.served)) sreq[k] += static_cast<double>(v - s0.at(k));
      if (p.floor) {
        const auto f0 = p.floor->requests();
        floor += run_in(p.floor_point());
        for (const auto& [k, v] : p.floor->requests()) freq[k] += static_cast<double>(v - f0.at(k));
      }
      ++n;
      state.ResumeTiming();
      state.SetIterationTime(served / n);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (n == 0) return;
  state.counters["disk_ms"] = disk * 1000 / n;
  state.counters["served_ms"] = served * 1000 / n;
  state.counters["x_disk"] = served / disk;
  if (p.floor) {
    state.counters["floor_ms"] = floor * 1000 / n;
    state.counters["x_floor"] = served / floor;
  }
  // Both mounts made and listed ahead, untimed by the row.
  if (ahead) state.counters["ahead_ms"] = ahead_took * 1000 / n;
  if (which != 0) state.counters["between_ms"] = between * 1000 / n;
  for (const auto& [k, v] : sreq)
    if (v > 0) state.counters["s." + k] = v / n;
  for (const auto& [k, v] : freq)
    if (v > 0) state.counters["f." + k] = v / n;
  if (which == 3) state.counters["idle_s"] = sized("TOLVET_BENCH_IDLE_S", 0);
  state.SetLabel(which == 3 ? "later run, after idle" : which == 2 ? "later run" : which == 1 ? "second run" : ahead ? "first run, prepared" : "first run");
}

std::string mib_bytes() { return std::to_string(homes().mib << 20); }

void BM_Grep(benchmark::State& state) { pair(state, {"", "grep -rl needle src >/dev/null", ""}); }
void BM_LogPatch(benchmark::State& state) { pair(state, {"", "git log -p | wc -c >/dev/null", ""}); }
void BM_Status10k(benchmark::State& state) { pair(state, {"", "git status --short >/dev/null", ""}); }
void BM_Status10kPrepared(benchmark::State& state) {
  pair(state, {"", "git status --short >/dev/null", ""}, false, true);
}
void BM_Status10kIdle(benchmark::State& state) { pair(state, {"", "git status --short >/dev/null", ""}); }
void BM_Status50k(benchmark::State& state) { pair(state, {"", "git status --short >/dev/null", ""}, true); }
void BM_Find(benchmark::State& state) { pair(state, {"", "find . -type f | wc -l >/dev/null", ""}); }
// A real file written whole, then compared byte for byte on the disk.
void BM_WriteLarge(benchmark::State& state) {
  const std::string pattern = homes().pattern.native();
  pair(state, {"rm -f large.bin", "cat '" + pattern + "' > large.bin", "cmp large.bin '" + pattern + "'"});
}
// The same file read whole through the mount and compared byte for byte as it is read.
void BM_ReadLarge(benchmark::State& state) {
  const std::string pattern = homes().pattern.native();
  pair(state, {"[ \"$(stat -c %s large.bin 2>/dev/null)\" = " + mib_bytes() + " ] || cat '" + pattern + "' > large.bin",
               "cmp large.bin '" + pattern + "'", ""});
}
void BM_CBuild(benchmark::State& state) {
  pair(state, {"rm -f c/prog c/*.o", "cd c && cc -O0 -c a.c b.c c.c && cc -o prog a.o b.o c.o && ./prog", "test -x c/prog"});
}
void BM_NpmInstall(benchmark::State& state) {
  // npm's cache in the bench's own folder: one another account left in /tmp is not this one's to write;
  // no look for a newer npm, which would ask the registry.
  pair(state, {"rm -rf node_modules",
               "npm_config_update_notifier=false npm_config_cache='" + (homes().dir / "npm-cache").native() +
                   "' npm install --offline --no-audit --no-fund --no-package-lock --loglevel=error ./pkg.tgz >/dev/null",
               "test -f node_modules/local-pkg/index.js"});
}

#define TASK(name) BENCHMARK(name)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)
TASK(BM_Grep);
TASK(BM_LogPatch);
TASK(BM_Status10k);
BENCHMARK(BM_Status10kPrepared)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Only where the idle seconds are given: one iteration waits them.
[[maybe_unused]] const bool idle_row =
    sized("TOLVET_BENCH_IDLE_S", 0) > 0 &&
    benchmark::RegisterBenchmark("BM_Status10kIdle", BM_Status10kIdle)
        ->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
TASK(BM_Status50k);
TASK(BM_Find);
TASK(BM_WriteLarge);
TASK(BM_ReadLarge);
TASK(BM_CBuild);
TASK(BM_NpmInstall);

// Last: the lines of the served folder's standard error (the tasks' own with it) that say "Invalid
// argument" (none wanted).
void BM_StandardError(benchmark::State& state) {
  for (auto _ : state) {
  }
  places(false).served.reset();
  places(true).served.reset();
  tolvet::platform::settle_served();
  std::fflush(stderr);
  std::ifstream in(homes().errors);
  int invalid = 0, lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    if (line.find("Invalid argument") != std::string::npos) ++invalid;
    if (lines < 20 && homes().saved_err >= 0) {
      const std::string out = line + "\n";
      if (::write(homes().saved_err, out.data(), out.size()) < 0) break;
    }
  }
  state.counters["lines"] = lines;
  state.counters["invalid_argument"] = invalid;
}
BENCHMARK(BM_StandardError)->Iterations(1);

}  // namespace
