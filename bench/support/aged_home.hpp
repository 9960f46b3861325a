// The history of a village after a year of use, written into an engine's database: 10 agents (the
// Mayor and 9 more), 100,000 messages in ended sessions of 200, and 50,000 finished tasks, each with
// one turn and one model call, spread evenly over the past 365 days.
#pragma once

#include "base/clock.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/time.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvet::bench {

inline constexpr int kAgedAgents = 10;
inline constexpr int kAgedMessages = 100000;
inline constexpr int kAgedTurns = 50000;

inline void age(Tolvet& engine) {
  constexpr int kDays = 365;
  const std::int64_t town = engine.current_tolvet();
  auto db = engine.db();
  // One transaction holds every row; otherwise each insert would commit by itself.
  Tx tx(*db);
  std::vector<std::int64_t> agents{db->mayor(town).id};
  for (int i = 1; i < kAgedAgents; ++i)
    agents.push_back(db->create_agent(town, "agent-" + std::to_string(i), "helper", "", "rehearsal", {}, false));
  // Taken once, so that all stamps count back from the same instant.
  const auto now = clock::now();
  // Row 0 lands 365 days back and the last row one step before now: about 5 minutes for messages,
  // 10 for tasks. The long comes first because 525,600 minutes times 100,000 overflows an int.
  auto at = [&](int i, int n) { return now - std::chrono::minutes(static_cast<long>(kDays) * 24 * 60 * (n - i) / n); };
  auto message = db->prepare(
      "INSERT INTO messages(session_id, agent_id, role, kind, peer, text, blocks, created_at) "
      "VALUES(?, ?, ?, ?, NULL, ?, ?, ?)");
  std::int64_t session = 0;
  for (int i = 0; i < kAgedMessages; ++i) {
    // Blocks of 200 match the sessions below, so a session has one agent: messages 2000 to 2199
    // are block 10 and go back to agents[0], the Mayor.
    const std::int64_t agent = agents[static_cast<std::size_t>((i / 200) % kAgedAgents)];
    const std::string stamp = db::format_timestamp(at(i, kAgedMessages));
    // True at i = 0, so `session` is set before the first message uses it. The id must be read
    // before a message insert replaces it.
    if (i % 200 == 0) {
      db->run("INSERT INTO sessions(agent_id, started_at, ended_at) VALUES(?, ?, ?)", agent, stamp, stamp);
      session = db->last_insert_id();
    }
    const std::string text = "message number " + std::to_string(i) + " about the mill and the road to the quarry";
    message.bind_all(session, agent, i % 2 ? "assistant" : "user", i % 2 ? "assistant" : "human", text,
                     json::dump(Json::array({Json{{"type", "text"}, {"text", text}}})), stamp);
    message.run();
    // SQLite refuses new bindings on a statement that has run until it is reset.
    message.reset();
  }
  for (int i = 0; i < kAgedTurns; ++i) {
    // Tasks go round the agents one by one, 5,000 to each.
    const std::int64_t agent = agents[static_cast<std::size_t>(i % kAgedAgents)];
    const auto when = at(i, kAgedTurns);
    const std::string stamp = db::format_timestamp(when);
    db->run("INSERT INTO tasks(tolvet_id, agent_id, origin, status, reference_model, created_at, finished_at) "
            "VALUES(?, ?, 'human', 'done', 'claude-sonnet-5-5', ?, ?)",
            town, agent, stamp, stamp);
    // Read before the turn is inserted, which would change the last id.
    const std::int64_t task = db->last_insert_id();
    // Each hash repeats, but no pair does: 977 and 991 are primes whose product exceeds 50,000.
    // Turn 977 gets "ask0" with "answer977".
    db->run("INSERT INTO turns(task_id, agent_id, status, credited, boot, started_at, finished_at, ask_hash, "
            "answer_hash) VALUES(?, ?, 'done', 1, 'old', ?, ?, ?, ?)",
            task, agent, stamp, stamp, "ask" + std::to_string(i % 977), "answer" + std::to_string(i % 991));
    // `day` comes from the same instant as `created_at`, so the two agree.
    db->run("INSERT INTO calls(agent_id,tolvet_id,model,tokens_in,tokens_out,cost,ms,day,created_at) "
            "VALUES(?,?,'claude-haiku-5-5',1200,40,0.0001,900,?,?)",
            agent, town, db::format_date(when), stamp);
  }
  tx.commit();
}

}  // namespace tolvet::bench
