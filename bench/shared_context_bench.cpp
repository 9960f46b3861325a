// What other projects share with an agent's project, added to one message: 10 ongoing shares, each
// of a chat of 5,000 messages, rebuilt from the live chats for every message. Target: under 100 ms
// per message.
#include "chats/context.hpp"
#include "chats/projects.hpp"
#include "chats/sessions.hpp"
#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "support/engine_home.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using tolvet::Tolvet;

namespace {

constexpr int kShares = 10;
constexpr int kMessages = 5000;

// The constructor does all the seeding: each source project gets a filled chat and an ongoing
// share into the receiving project, and `agent` and `session` then say whose message the benchmark
// builds.
struct Village : tolvet::bench::EngineHome {
  std::int64_t agent = 0;
  std::int64_t session = 0;

  Village() : EngineHome("context") {
    const std::int64_t town = engine.current_tolvet();
    agent = engine.db()->mayor(town).id;
    const std::int64_t home = tolvet::chats::create_project(engine, "Home");
    const std::string now = tolvet::db::now();
    for (int s = 0; s < kShares; ++s) {
      const std::int64_t from = tolvet::chats::create_project(engine, "Source " + std::to_string(s));
      const std::int64_t chat = tolvet::chats::new_chat(engine, agent, from, false);
      {
        // This scope gives up the database handle and the transaction, its rows committed, before
        // `share_context` goes through the engine again.
        auto db = engine.db();
        // Read after `new_chat`, so the rows go to the session current for the agent once that
        // chat exists.
        const std::int64_t page = db->current_session(agent);
        tolvet::Tx tx(*db);
        auto insert = db->prepare(
            "INSERT INTO messages(session_id, agent_id, role, kind, peer, text, blocks, created_at) "
            "VALUES(?, ?, ?, ?, NULL, ?, '[]', ?)");
        for (int i = 0; i < kMessages; ++i) {
          // Turns alternate: message 0 is the user's, 1 the assistant's, and the last, 4999, the
          // assistant's.
          insert.bind_all(page, agent, i % 2 ? "assistant" : "user", i % 2 ? "assistant" : "human",
                          "message number " + std::to_string(i) + " about the mill and the road to the quarry", now);
          insert.run();
          // SQLite refuses new values for a statement that has run until it is reset.
          insert.reset();
        }
        tx.commit();
      }
      tolvet::chats::share_context(engine, from, home, {{"conversation", chat}}, "ongoing");
    }
    // Made after the source chats, so the session read next is the one current once the receiving
    // project has a chat.
    tolvet::chats::new_chat(engine, agent, home, false);
    session = engine.db()->current_session(agent);
  }
};

// Built on the first call, which comes ahead of the timed loop, so the 50,000 inserts stay out of
// the figures.
Village& village() {
  static Village v;
  return v;
}

void BM_WithSharedContext(benchmark::State& state) {
  auto& v = village();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tolvet::chats::with_shared_context(v.engine, v.agent, v.session, "what's new?");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WithSharedContext)->Unit(benchmark::kMillisecond);

}  // namespace
