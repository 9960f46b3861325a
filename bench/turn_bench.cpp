// One turn of the Mayor through the agent loop, with a model that answers at once, on a fresh home
// and on an aged one (10 agents, 100,000 past messages, 50,000 past tasks, turns and calls). Next to
// each, the same turn's writes replayed as raw SQL on the same connection: the statements the turn
// wrote, with their values, in its transaction layout, as SQLite's trace recorded them. Each case
// runs with full disk flushes as shipped (arg 1) and without flushes (arg 0). Every turn asks another
// question and gets another answer, and the clock moves on a day every `kTurnsPerDay` turns, so the
// timed turns spread over days as a busy village's do instead of piling thousands into one day. Run
// with --benchmark_enable_random_interleaving=true to interleave the cases.
#include "engine/engine.hpp"
#include "engine/envelope.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "support/aged_home.hpp"
#include "support/engine_home.hpp"

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using tolvet::Tolvet;

namespace {

// Turns of one village day: a busy day's worth.
constexpr int kTurnsPerDay = 300;

// The clock the engine reads: the real time, moved on by whole days as the turns go by.
std::atomic<int> days_ahead{0};
void moving_clock() {
  static tolvet::clock::Override clock(
      [] { return std::chrono::system_clock::now() + std::chrono::days(days_ahead.load()); });
}

// Answers are numbered so that no two are the same.
std::atomic<std::int64_t> answers{0};

tolvet::EngineOptions instant_model() {
  tolvet::EngineOptions o = tolvet::bench::EngineHome::defaults();
  o.hooks.chat = [](const tolvet::Settings&, const tolvet::providers::ChatRequest& req) {
    tolvet::providers::ChatResponse r;
    const std::string text = "Done: the mill is running again (" + std::to_string(++answers) + ").";
    r.blocks = {tolvet::Block::Text{text}};
    r.stop_reason = "end_turn";
    // A context that grows with the session, so that it rotates past the limit every 50 or so
    // messages as a real chat does, instead of growing without end over thousands of timed turns.
    r.input_tokens = 1600 * req.messages.size();
    r.output_tokens = 40;
    if (req.stream) req.stream(text);
    return r;
  };
  return o;
}

struct Home : tolvet::bench::EngineHome {
  std::int64_t mayor = 0;
  std::int64_t turns = 0;  // turns asked of this home
  int raised_for = -1;     // the day its allowance was last raised for
  std::vector<std::string> replay;  // the raw writes of one turn
  int commits = 0;

  Home(const char* name, bool aged) : EngineHome((moving_clock(), name), instant_model()) {
    const std::int64_t town = engine.current_tolvet();
    mayor = engine.db()->mayor(town).id;
    if (aged) tolvet::bench::age(engine);
    turn();  // the first turn writes the session's system prompt and tools: not timed
    record();
  }

  // One message from the human to the Mayor, through the agent's queue and loop, to its answer.
  void turn() {
    if (++turns % kTurnsPerDay == 0) ++days_ahead;
    // Thousands of timed turns never run out of allowance, on any day.
    if (raised_for != days_ahead) {
      raised_for = days_ahead;
      engine.raise_today(1e9);
    }
    tolvet::Envelope e;
    e.reply = std::make_shared<tolvet::ReplySlot>();
    e.text = "Is the mill running again? (question " + std::to_string(turns) + ")";
    e.origin = tolvet::MessageOrigin::human();
    e.epoch = engine.epoch();
    auto reply = e.reply;
    engine.deliver(mayor, std::move(e));
    if (!reply->future().get().ok) std::abort();
  }

  // Records the statements of one turn that write, with their values bound in.
  void record() {
    std::vector<std::string> seen;
    {
      auto db = engine.db();
      sqlite3_trace_v2(db->raw(), SQLITE_TRACE_STMT, &Home::trace, &seen);
    }
    turn();
    {
      auto db = engine.db();
      sqlite3_trace_v2(db->raw(), 0, nullptr, nullptr);
    }
    // A transaction that wrote nothing (reads grouped under one read lock) is no write: only reads
    // ran between its BEGIN and COMMIT, and reads are not recorded.
    replay.clear();
    for (auto& sql : seen) {
      if (sql.starts_with("COMMIT") && !replay.empty() && replay.back().starts_with("BEGIN")) {
        replay.pop_back();
        continue;
      }
      replay.push_back(std::move(sql));
    }
    // The commits among them: writes outside any savepoint, and each outermost release.
    int depth = 0;
    commits = 0;
    for (const auto& sql : replay) {
      if (sql.starts_with("SAVEPOINT")) {
        ++depth;
      } else if (sql.starts_with("RELEASE")) {
        if (--depth == 0) ++commits;
      } else if (depth == 0) {
        ++commits;
      }
    }
  }

  static int trace(unsigned, void* ctx, void* p, void* x) {
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* sql = static_cast<const char*>(x);
    if (sql && sql[0] == '-' && sql[1] == '-') return 0;  // a trigger's own program
    const std::string text = sqlite3_sql(stmt) ? sqlite3_sql(stmt) : "";
    const bool control = text.starts_with("SAVEPOINT") || text.starts_with("RELEASE") ||
                         text.starts_with("ROLLBACK") || text.starts_with("BEGIN") || text.starts_with("COMMIT");
    if (!control && sqlite3_stmt_readonly(stmt)) return 0;
    char* expanded = sqlite3_expanded_sql(stmt);
    if (!expanded) std::abort();
    static_cast<std::vector<std::string>*>(ctx)->push_back(expanded);
    sqlite3_free(expanded);
    return 0;
  }

  // Sets the connection's disk flushes: FULL as shipped, OFF to measure the work alone.
  void flushes(bool on) { engine.db()->exec(on ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF"); }
};

Home& fresh() {
  static Home h("turn-fresh", false);
  return h;
}
Home& aged() {
  static Home h("turn-aged", true);
  return h;
}

void engine_turn(benchmark::State& state, Home& h) {
  h.flushes(state.range(0) != 0);
  for (auto _ : state) h.turn();
  h.flushes(true);
  state.counters["writes"] = static_cast<double>(h.replay.size());
  state.counters["commits"] = h.commits;
  state.counters["days"] = days_ahead.load();
}

void raw_writes(benchmark::State& state, Home& h) {
  h.flushes(state.range(0) != 0);
  for (auto _ : state) {
    auto db = h.engine.db();
    for (const auto& sql : h.replay) db->exec(sql);
  }
  h.flushes(true);
  state.counters["writes"] = static_cast<double>(h.replay.size());
  state.counters["commits"] = h.commits;
}

void BM_TurnFresh(benchmark::State& state) { engine_turn(state, fresh()); }
void BM_TurnFreshRawWrites(benchmark::State& state) { raw_writes(state, fresh()); }
void BM_TurnAged(benchmark::State& state) { engine_turn(state, aged()); }
void BM_TurnAgedRawWrites(benchmark::State& state) { raw_writes(state, aged()); }

#define TURN_CASE(name) \
  BENCHMARK(name)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
TURN_CASE(BM_TurnFresh);
TURN_CASE(BM_TurnFreshRawWrites);
TURN_CASE(BM_TurnAged);
TURN_CASE(BM_TurnAgedRawWrites);

}  // namespace
