// A search of the chat for a phrase in one message of 17 MiB, through the request channel of a real
// engine: a phrase the message holds, one that crosses from one indexed piece of it into the next,
// and one it does not hold; a found message is answered with the stretch around its match, never
// whole ("answer_bytes"). The target: each answers within 1 s. Also the time to store such a message, which indexes it.
#include "base/error.hpp"
#include "base/json.hpp"
#include "dispatch/rpc.hpp"
#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/search.hpp"
#include "support/engine_home.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using tolvet::Json;
using tolvet::Tolvet;

constexpr std::size_t kLongBytes = std::size_t{17} << 20;

// `size` bytes of words of a fixed pseudo-random sequence, with `phrase` placed at `at`, and
// "golden parsnip" across the end of one of the pieces the index holds the text in.
std::string prose(std::size_t size, std::size_t at, const std::string& phrase) {
  static const char* kWords[] = {"harvest", "roads", "the", "mill", "river", "stone", "market", "of",
                                 "lumber",  "wheat", "and", "seed", "cart",  "hay",   "winter", "a"};
  std::string out;
  out.reserve(size + 16);
  std::uint32_t x = 2463534242u;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out += kWords[x % 16];
    out += ' ';
  }
  out.resize(size);
  out.replace(at, phrase.size(), phrase);
  out.replace(100 * tolvet::db::kPieceBytes - 7, 14, "golden parsnip");
  return out;
}

struct Home {
  tolvet::bench::EngineHome home{"long-search"};
  std::int64_t talker = 0;

  Home() {
    Tolvet& t = home.engine;
    const std::int64_t town = t.current_tolvet();
    auto db = t.db();
    talker = db->create_agent(town, "talker", "listens", "p", "rehearsal", {}, false);
    const std::string text = prose(kLongBytes, kLongBytes / 2, "a quaint turnip festival");
    db->add_message(db->current_session(talker), talker, "user", "human", std::nullopt, text,
                    {tolvet::Block::Text{text}});
  }
};

Home& home() {
  static Home h;
  return h;
}

void BM_SearchOneLongMessage(benchmark::State& state, const std::string& query) {
  Tolvet& t = home().home.engine;
  std::size_t hits = 0, bytes = 0;
  for (auto _ : state) {
    Json answer = tolvet::dispatch::rpc_json(t, Json{{"op", "search"}, {"query", query}});
    hits = answer.size();
    // The text the caller is sent.
    bytes = tolvet::json::dump(answer).size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_SearchOneLongMessage, PhraseHeld, std::string("quaint turnip"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOneLongMessage, PhraseAcrossPieces, std::string("golden parsnip"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOneLongMessage, PhraseAbsent, std::string("quaint parsnip"))
    ->Unit(benchmark::kMillisecond);

// Storing one more message of 17 MiB, index and all.
void BM_StoreOneLongMessage(benchmark::State& state) {
  Home& h = home();
  const std::string text = prose(kLongBytes, 1000, "stored again");
  for (auto _ : state) {
    auto db = h.home.engine.db();
    db->add_message(db->current_session(h.talker), h.talker, "user", "human", std::nullopt, text,
                    {tolvet::Block::Text{text}});
  }
}
BENCHMARK(BM_StoreOneLongMessage)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
