/*
 * Times the steps around a sandboxed command one by one (secret paths, the view, the git identity,
 * bubblewrap's arguments, the program trees) beside whole runs of `true`, confined and by a rule.
 * The benchmarks share one small home, made at the first call of `h()`, which also points HOME and
 * TOLVET_HOME at it for the whole process. Each calls `h()` before its loop, so that the variables
 * are set before anything is looked up and the making is not timed.
 */
#include "sandbox/git_identity.hpp"
#include "sandbox/run.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/view.hpp"
#include "sandbox.hpp"
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
namespace fs = std::filesystem;
namespace {
// The folder `proj` has to exist before the note is written, as an `ofstream` makes no folders.
struct H { fs::path dir = fs::current_path() / "scratch-home"; H() { fs::create_directories(dir / "proj"); std::ofstream(dir/"proj"/"notes.txt") << "x"; setenv("HOME", dir.c_str(), 1); setenv("TOLVET_HOME", (dir/"data").c_str(), 1);} };
H& h() { static H x; return x; }
void BM_Secrets(benchmark::State& s) { h(); for (auto _ : s) benchmark::DoNotOptimize(tolvet::sandbox::secret_paths()); }
void BM_SecretsWhole(benchmark::State& s) { h(); for (auto _ : s) benchmark::DoNotOptimize(tolvet::sandbox::secret_paths(tolvet::sandbox::Homes::hidden_whole)); }
// The paths and `search_path()` are worked out anew in each iteration, so they count in this
// figure.
void BM_View(benchmark::State& s) { h(); for (auto _ : s) benchmark::DoNotOptimize(tolvet::sandbox::view(h().dir/"proj", {h().dir/"proj"/"notes.txt"}, tolvet::sandbox::search_path())); }
void BM_Git(benchmark::State& s) { h(); for (auto _ : s) benchmark::DoNotOptimize(tolvet::sandbox::known_git_identity()); }
void BM_Args(benchmark::State& s) { h();
  tolvet::platform::SandboxRun r; r.argv={"true"}; r.folder=h().dir/"proj"; r.writable={r.folder}; r.env={{"PATH", tolvet::sandbox::search_path()}};
  r.confinement = tolvet::platform::Confinement::network;
  // Taken once before the loop: the arguments carry a real view's hidden and shown paths, while
  // the view's own cost stays in `BM_View`.
  auto v = tolvet::sandbox::view(h().dir/"proj", {h().dir/"proj"/"notes.txt"}, tolvet::sandbox::search_path());
  r.hidden = v.hidden; r.shown = v.shown;
  for (auto _ : s) benchmark::DoNotOptimize(tolvet::platform::bwrap_arguments(r, -1, -1)); }
void BM_RunConfined(benchmark::State& s) { h(); for (auto _ : s) tolvet::sandbox::run("seatbelt", "true", h().dir/"proj", false, false); }
BENCHMARK(BM_Secrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretsWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_View)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Git)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunConfined)->Unit(benchmark::kMillisecond);
}
namespace {
void BM_Trees(benchmark::State& s) { h(); for (auto _ : s) benchmark::DoNotOptimize(tolvet::sandbox::program_trees(tolvet::sandbox::search_path())); }
BENCHMARK(BM_Trees)->Unit(benchmark::kMillisecond);
}
namespace {
// Runs the same `true` as `BM_RunConfined`, with the options built before the loop.
void BM_RunRule(benchmark::State& s) { h(); tolvet::sandbox::RunOptions o; o.named={h().dir/"proj"/"notes.txt"}; o.by_rule=true; for (auto _ : s) tolvet::sandbox::run("seatbelt", "true", h().dir/"proj", false, true, o); }
BENCHMARK(BM_RunRule)->Unit(benchmark::kMillisecond);
}
