// The day's spending as the engine reads it before each model call, on a home with a year of calls
// (50,000 of them), next to the raw indexed sum of today's calls on the same file.
#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "support/engine_home.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using tolvet::Tolvet;

namespace {

constexpr int kCalls = 50000;
constexpr int kDays = 365;

struct Home : tolvet::bench::EngineHome {
  Home() : EngineHome("budget") {
    auto db = engine.db();
    tolvet::Tx tx(*db);
    const auto now = tolvet::clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // Spread evenly over the past year, newest last.
      auto at = now - std::chrono::minutes(static_cast<long>(kDays) * 24 * 60 * (kCalls - i) / kCalls);
      db->run("INSERT INTO calls(agent_id,tolvet_id,model,tokens_in,tokens_out,cost,ms,day,created_at) "
              "VALUES(1,1,'rehearsal',100,50,0.001,10,?,?)",
              tolvet::db::format_date(at), tolvet::db::format_timestamp(at));
    }
    tx.commit();
  }
};

Home& home() {
  static Home h;
  return h;
}

void BM_BudgetNow(benchmark::State& state) {
  Tolvet& t = home().engine;
  for (auto _ : state) benchmark::DoNotOptimize(t.budget_now());
}
BENCHMARK(BM_BudgetNow)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TodaysCallsRaw(benchmark::State& state) {
  Tolvet& t = home().engine;
  const std::string today = tolvet::db::today();
  for (auto _ : state)
    benchmark::DoNotOptimize(t.db()->one<double>("SELECT TOTAL(cost) FROM calls WHERE day >= ?", today));
}
BENCHMARK(BM_TodaysCallsRaw)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
