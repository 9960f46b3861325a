// Opening the engine on an aged home (see support/aged_home.hpp): the first start of a day, which
// finds no daily copy yet, and a later start, which finds one. Next to them, the start-up's reads
// replayed raw: every read-only statement the start ran, with its values, stepped to its end on a
// plain connection to the same file, as SQLite's trace recorded them (on one connection kept open,
// and on a connection opened for each replay). The timed start ends when
// `Tolvet::open` returns; waiting for the background copy and shutting down are not timed. Run with
// --benchmark_enable_random_interleaving=true to interleave the cases.
#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "support/aged_home.hpp"
#include "support/engine_home.hpp"

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::mutex reads_mu;
std::vector<std::string> reads;
std::atomic<bool> recording{false};

int trace(unsigned, void*, void* p, void* x) {
  if (!recording) return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  const char* sql = static_cast<const char*>(x);
  if ((sql && sql[0] == '-' && sql[1] == '-') || !sqlite3_stmt_readonly(stmt)) return 0;
  const std::string text = sqlite3_sql(stmt) ? sqlite3_sql(stmt) : "";
  if (text.starts_with("SAVEPOINT") || text.starts_with("RELEASE") || text.starts_with("ROLLBACK")) return 0;
  char* expanded = sqlite3_expanded_sql(stmt);
  if (!expanded) std::abort();
  std::lock_guard lock(reads_mu);
  reads.emplace_back(expanded);
  sqlite3_free(expanded);
  return 0;
}

int trace_connection(sqlite3* db, char**, const struct sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, nullptr);
  return SQLITE_OK;
}

struct Home : tolvet::bench::EngineHome {
  Home() : EngineHome("startup") {
    tolvet::bench::age(engine);
    engine.wait_for_daily_copy();
    engine.shutdown();
    // One recorded start.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
    recording = true;
    reopen();
    recording = false;
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
    engine.wait_for_daily_copy();
  }

  void remove_daily_copies() {
    for (const auto& e : fs::directory_iterator(dir / "home" / "backups"))
      if (e.path().filename().string().starts_with("daily-")) fs::remove(e.path());
  }
};

Home& home() {
  static Home h;
  return h;
}

void start(benchmark::State& state, bool first_of_day) {
  auto& h = home();
  for (auto _ : state) {
    state.PauseTiming();
    h.engine.wait_for_daily_copy();
    h.engine.shutdown();
    if (first_of_day) h.remove_daily_copies();
    state.ResumeTiming();
    h.reopen();
  }
  h.engine.wait_for_daily_copy();
}

void BM_StartFirstOfDay(benchmark::State& state) { start(state, true); }
void BM_StartLater(benchmark::State& state) { start(state, false); }

// Runs every recorded read to its last row.
void replay_reads(sqlite3* db) {
  for (const auto& sql : reads) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
  }
}

void BM_StartReadsRaw(benchmark::State& state) {
  auto& h = home();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((h.dir / "home" / "tolvet.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    std::abort();
  for (auto _ : state) {
    replay_reads(db);
  }
  sqlite3_close(db);
  state.counters["reads"] = static_cast<double>(reads.size());
}

// The same reads on a connection opened for them each time, as every start opens its own: opening it
// and reading the schema on its first statement, and a page cache that starts empty, come with them.
void BM_StartReadsRawOwnConnection(benchmark::State& state) {
  auto& h = home();
  const std::string file = (h.dir / "home" / "tolvet.sqlite").string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    replay_reads(db);
    sqlite3_close(db);
  }
  state.counters["reads"] = static_cast<double>(reads.size());
}

BENCHMARK(BM_StartFirstOfDay)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartLater)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartReadsRaw)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartReadsRawOwnConnection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
