// The interface state of a long-lived village: 3 settlements, 10 agents, 1,000 open petitions and
// 100,000 chat messages. The snapshot as the request answers it, next to writing the same document
// out as text alone.
#include "base/json.hpp"
#include "dispatch/snapshot.hpp"
#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "support/engine_home.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using tolvet::Json;
using tolvet::Tolvet;

namespace {

constexpr int kSettlements = 3;
constexpr int kAgents = 10;
constexpr int kPetitions = 1000;
constexpr int kMessages = 100000;

// One transaction covers all the seeding, so the rows are committed together at the end instead of
// one by one.
struct Village : tolvet::bench::EngineHome {
  Village() : EngineHome("snapshot") {
    // The settlement the engine already has is the first of the three; the loop below starts at 1
    // and adds the other two.
    std::vector<std::int64_t> towns{engine.current_tolvet()};
    auto db = engine.db();
    tolvet::Tx tx(*db);
    for (int i = 1; i < kSettlements; ++i) towns.push_back(db->create_tolvet("Town " + std::to_string(i), 40.0 * i, 0));
    // An agent already there is the first of the ten, and `at(0)` throws if there is none.
    std::vector<std::int64_t> agents{db->agents(false).at(0).id};
    for (int i = 1; i < kAgents; ++i)
      agents.push_back(db->create_agent(towns[i % kSettlements], "agent-" + std::to_string(i), "helper", "", "rehearsal",
                                        {}, false));
    // Settlement and agent rotate separately, by 3 and by 10, so a pairing comes back after 30
    // petitions: petition 31 has the settlement and agent of petition 1.
    for (int i = 0; i < kPetitions; ++i)
      db->petition_add(towns[i % kSettlements], agents[i % kAgents], "sandbox", "may I run this? " + std::to_string(i),
                       Json{{"command", "ls -la"}});
    // Kept in the order of `agents`, since the message loop uses one index for both.
    std::vector<std::int64_t> sessions;
    for (auto a : agents) sessions.push_back(db->current_session(a));
    auto insert = db->prepare(
        "INSERT INTO messages(session_id, agent_id, role, kind, peer, text, blocks, created_at) "
        "VALUES(?, ?, ?, ?, NULL, ?, '[]', ?)");
    const std::string now = tolvet::db::now();
    for (int i = 0; i < kMessages; ++i) {
      // Messages go round the agents in turn, 10,000 to each session: message 23 goes to agent 3.
      const auto k = static_cast<std::size_t>(i % kAgents);
      insert.bind_all(sessions[k], agents[k], i % 2 ? "assistant" : "user", i % 2 ? "assistant" : "human",
                      "message number " + std::to_string(i) + " about the mill and the road to the quarry", now);
      insert.run();
      insert.reset();
    }
    // One call for each agent, under the settlement its index gives: agent 4 under settlement 1.
    for (std::size_t i = 0; i < agents.size(); ++i)
      db->record_call(agents[i], towns[i % kSettlements], "rehearsal", 1000, 200, 50, 0);
    tx.commit();
  }
};

// Both benchmarks share this one, built by whichever asks first and before its timed loop.
Village& village() {
  static Village v;
  return v;
}

// What the request channel does for "snapshot": take it, convert it, write it out.
void BM_SnapshotAnswered(benchmark::State& state) {
  auto& v = village();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The snapshot is taken anew in each iteration, so the time covers building the document as
    // well as writing it.
    std::string text = tolvet::json::dump(tolvet::dispatch::snapshot(v.engine));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotAnswered)->Unit(benchmark::kMillisecond);

// The same document written out as text, without taking it.
void BM_SnapshotSerialiseOnly(benchmark::State& state) {
  auto& v = village();
  // Taken once, outside the loop, so that only `dump` is timed; the gap to the benchmark above is
  // roughly the cost of taking the snapshot.
  const Json doc = tolvet::dispatch::snapshot(v.engine);
  for (auto _ : state) benchmark::DoNotOptimize(tolvet::json::dump(doc));
  // One more `dump` after the loop gives the size without adding to the time.
  state.counters["bytes"] = static_cast<double>(tolvet::json::dump(doc).size());
}
BENCHMARK(BM_SnapshotSerialiseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
