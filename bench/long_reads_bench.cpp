// The long reads a paired phone can ask for, through the request channel of a real engine: a search
// for the longest query over a half-MiB message, and the chat of a session of 100,000 messages. Each
// also reports how long the engine's own connection waited meanwhile ("store_wait_ms": a request
// that takes `Tolvet::db()` from another thread while the read runs).
#include "base/error.hpp"
#include "base/json.hpp"
#include "dispatch/rpc.hpp"
#include "engine/engine.hpp"
#include "store/chat_items.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/search.hpp"
#include "support/engine_home.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolvet::Json;
using tolvet::Tolvet;
using Clock = std::chrono::steady_clock;

constexpr int kSessionMessages = 100000;

struct Home {
  tolvet::bench::EngineHome home{"long-reads"};
  std::int64_t talker = 0;
  std::int64_t long_session = 0;
  std::int64_t long_talker = 0;

  Home() {
    Tolvet& t = home.engine;
    const std::int64_t town = t.current_tolvet();
    auto db = t.db();
    talker = db->create_agent(town, "talker", "listens", "p", "rehearsal", {}, false);
    db->add_message(db->current_session(talker), talker, "user", "human", std::nullopt,
                    std::string(512 * 1024, 'a'), {});
    long_talker = db->create_agent(town, "chatty", "talks", "p", "rehearsal", {}, false);
    long_session = db->current_session(long_talker);
    tolvet::Tx tx(*db);
    for (int i = 0; i < kSessionMessages; ++i) {
      const bool human = i % 2 == 0;
      db->add_message(long_session, long_talker, human ? "user" : "assistant", human ? "human" : "assistant",
                      std::nullopt, "message " + std::to_string(i) + " about the harvest and the roads", {});
    }
    tx.commit();
  }
};

Home& home() {
  static Home h;
  return h;
}

// While it lives, another thread keeps taking the engine's connection for a moment, noting the
// longest it waited for it.
class StoreWatch {
 public:
  explicit StoreWatch(Tolvet& t)
      : other_([this, &t] {
          while (!done_.load()) {
            const auto asked = Clock::now();
            { auto db = t.db(); }
            longest_ = std::max(longest_, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            std::this_thread::yield();
          }
        }) {}
  ~StoreWatch() { stop(); }
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // Ends the watch; the longest wait, in milliseconds.
  double stop() {
    done_ = true;
    if (other_.joinable()) other_.join();
    return longest_;
  }

 private:
  std::atomic<bool> done_{false};
  double longest_ = 0;
  std::thread other_;  // last: it starts once the rest is made
};

// Runs `request` while the engine's connection is watched, and reports the longest wait for it.
Json timed(benchmark::State& state, const Json& request, double& longest_wait_ms) {
  Tolvet& t = home().home.engine;
  StoreWatch watch(t);
  Json answer;
  try {
    answer = tolvet::dispatch::rpc_json(t, request);
  } catch (const tolvet::Error& e) {
    answer = Json{{"error", e.text()}};
  }
  longest_wait_ms = std::max(longest_wait_ms, watch.stop());
  if (answer.contains("error")) state.SetLabel(answer["error"].get<std::string>().substr(0, 60));
  return answer;
}

void BM_Search(benchmark::State& state, const std::string& query) {
  home();
  double wait = 0;
  for (auto _ : state) {
    Json answer = timed(state, Json{{"op", "search"}, {"query", query}}, wait);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["store_wait_ms"] = wait;
}
// The longest query there may be, over a half-MiB message.
BENCHMARK_CAPTURE(BM_Search, LongestQueryOverHalfAMiB, std::string(tolvet::db::kMostSearchChars - 1, 'a') + "b")
    ->Unit(benchmark::kMillisecond);
// The query of the attack, 49,998 characters, is refused before anything is read.
BENCHMARK_CAPTURE(BM_Search, OverLongQueryRefused, std::string(49997, 'a') + "b")->Unit(benchmark::kMillisecond);
// A short query no index narrows: a scan of every message, bounded by the search's time.
BENCHMARK_CAPTURE(BM_Search, TwoLetters, std::string("zq"))->Unit(benchmark::kMillisecond);

void BM_ChatOf100000Messages(benchmark::State& state) {
  Home& h = home();
  double wait = 0;
  std::size_t bytes = 0, items = 0;
  for (auto _ : state) {
    Json answer = timed(state, Json{{"op", "chat"}, {"agent_id", h.long_talker}}, wait);
    items = answer["items"].size();
    bytes = tolvet::json::dump(answer).size();
  }
  state.counters["store_wait_ms"] = wait;
  state.counters["items"] = static_cast<double>(items);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChatOf100000Messages)->Unit(benchmark::kMillisecond);

// For comparison, the chat answer as it was built before it had a bound: every message and
// earning of the session read and shown, all under the engine's connection.
void BM_ChatOf100000MessagesWholeUnderTheStore(benchmark::State& state) {
  Home& h = home();
  Tolvet& t = h.home.engine;
  double longest = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    StoreWatch watch(t);
    std::vector<tolvet::ChatItem> items;
    {
      auto db = t.db();
      for (const tolvet::MessageRow& m : db->messages(h.long_session))
        for (tolvet::ChatItem& item : m.chat_items()) items.push_back(std::move(item));
    }
    Json answer{{"session_id", h.long_session}, {"items", items}};
    bytes = tolvet::json::dump(answer).size();
    longest = std::max(longest, watch.stop());
  }
  state.counters["store_wait_ms"] = longest;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChatOf100000MessagesWholeUnderTheStore)->Unit(benchmark::kMillisecond);

// What storing one message costs the engine's connection at the longest the trigram index takes
// (32,768 characters of letters in no order, the most different runs of three), and past it.
void BM_StoreMessageAtTheIndexBound(benchmark::State& state) {
  Home& h = home();
  Tolvet& t = h.home.engine;
  std::mt19937 random(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ .,";
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += letters[random() % letters.size()];
  for (auto _ : state) {
    auto db = t.db();
    db->add_message(db->current_session(h.talker), h.talker, "user", "human", std::nullopt, text, {});
  }
}
BENCHMARK(BM_StoreMessageAtTheIndexBound)->Arg(32768 - 2)->Arg(512 * 1024)->Unit(benchmark::kMillisecond);

// The one-time indexing of the messages a file held before the trigram indexes: 100,000 messages.
void BM_IndexExistingMessages(benchmark::State& state) {
  Home& h = home();
  const auto file = h.home.engine.paths().database;
  for (auto _ : state) {
    state.PauseTiming();
    tolvet::Db db = tolvet::Db::open(file.parent_path() / "copy.sqlite");
    db.exec("PRAGMA foreign_keys=OFF");
    db.exec("DELETE FROM messages");
    db.run("ATTACH DATABASE ? AS other", file.string());
    db.exec("INSERT INTO messages SELECT * FROM other.messages");
    db.exec("DETACH DATABASE other");
    db.kv_del("search_grams");
    state.ResumeTiming();
    tolvet::db::index_search_grams(db);
  }
}
BENCHMARK(BM_IndexExistingMessages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
