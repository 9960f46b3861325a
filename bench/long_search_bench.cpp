// A search of the chat for a phrase in one message of 17 MiB, through the request channel of a real
// engine: a phrase the message holds, one that crosses from one indexed piece of it into the next,
// and one it does not hold; a found message is answered with the stretch around its match, never
// whole ("answer_bytes"). The target: each answers within 1 s. Also the time to store such a message, which indexes it.
//
// Then the same phrases in the same text stored as short messages in a home of its own, each search
// of the long message and of the short ones taken in turn within one iteration ("long_ms",
// "short_ms", and "long_to_short", the one over the other). Besides the phrases above, two made of
// words found all over the text: every piece of the long message and most short messages hold each
// of their runs of three characters, so the index narrows nothing and the search reads every text
// through, in both homes alike. The target: a long message's search within 5 times the short ones'.
#include "base/error.hpp"
#include "base/json.hpp"
#include "dispatch/rpc.hpp"
#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/search.hpp"
#include "support/engine_home.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using tolvet::Json;
using tolvet::Tolvet;

constexpr std::size_t kLongBytes = std::size_t{17} << 20;
// About the size of a long chat message.
constexpr std::size_t kShortBytes = 512;

// The phrases the text holds, where.
struct Placed {
  std::size_t at;
  std::string phrase;
};
const std::vector<Placed>& placed() {
  static const std::vector<Placed> p = {
      {kLongBytes / 2, "a quaint turnip festival"},
      // Across the end of one of the pieces the index holds the long text in.
      {100 * tolvet::db::kPieceBytes - 7, "golden parsnip"},
      {kLongBytes / 3, "the hay market of the mill and the river"},
  };
  return p;
}

// `size` bytes of words of a fixed pseudo-random sequence.
std::string prose(std::size_t size) {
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
  return out;
}

// The text both homes hold: prose with the phrases of `placed()` where they go.
const std::string& text() {
  static const std::string t = [] {
    std::string out = prose(kLongBytes);
    for (const Placed& p : placed()) out.replace(p.at, p.phrase.size(), p.phrase);
    return out;
  }();
  return t;
}

// `text` cut into messages of about `kShortBytes`, each after a space and none within a placed
// phrase.
std::vector<std::string_view> short_messages(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.size(), text.find(' ', start + kShortBytes));
    for (const Placed& p : placed())
      if (end > p.at && end < p.at + p.phrase.size()) end = p.at + p.phrase.size();
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

struct Home {
  tolvet::bench::EngineHome home;
  std::int64_t talker = 0;

  // One message of the whole text when `whole`, else the text as short messages.
  Home(const char* name, bool whole) : home(name) {
    Tolvet& t = home.engine;
    const std::int64_t town = t.current_tolvet();
    auto db = t.db();
    talker = db->create_agent(town, "talker", "listens", "p", "rehearsal", {}, false);
    const std::int64_t session = db->current_session(talker);
    tolvet::Tx tx(*db);
    for (std::string_view message : whole ? std::vector<std::string_view>{text()} : short_messages(text()))
      db->add_message(session, talker, "user", "human", std::nullopt, std::string(message),
                      {tolvet::Block::Text{std::string(message)}});
    tx.commit();
  }
};

Home& home() {
  static Home h("long-search", true);
  return h;
}

Home& short_home() {
  static Home h("short-search", false);
  return h;
}

Json search(Home& h, const std::string& query) {
  return tolvet::dispatch::rpc_json(h.home.engine, Json{{"op", "search"}, {"query", query}});
}

void BM_SearchOneLongMessage(benchmark::State& state, const std::string& query) {
  Home& h = home();
  std::size_t hits = 0, bytes = 0;
  for (auto _ : state) {
    Json answer = search(h, query);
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

// The long message's search and the short messages', in turn.
void BM_SearchLongAgainstShort(benchmark::State& state, const std::string& query) {
  Home& long_one = home();
  Home& short_ones = short_home();
  using Clock = std::chrono::steady_clock;
  Clock::duration long_time{}, short_time{};
  std::size_t long_hits = 0, short_hits = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    long_hits = search(long_one, query).size();
    const auto middle = Clock::now();
    short_hits = search(short_ones, query).size();
    short_time += Clock::now() - middle;
    long_time += middle - start;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["long_ms"] = ms(long_time);
  state.counters["short_ms"] = ms(short_time);
  state.counters["long_to_short"] = ms(long_time) / ms(short_time);
  state.counters["long_hits"] = static_cast<double>(long_hits);
  state.counters["short_hits"] = static_cast<double>(short_hits);
}
BENCHMARK_CAPTURE(BM_SearchLongAgainstShort, PhraseHeld, std::string("quaint turnip"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLongAgainstShort, PhraseAcrossPieces, std::string("golden parsnip"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLongAgainstShort, PhraseAbsent, std::string("quaint parsnip"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLongAgainstShort, CommonWordsHeld, std::string("the hay market of the mill and the river"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLongAgainstShort, CommonWordsAbsent, std::string("the river and the mill of the hay market"))
    ->Unit(benchmark::kMillisecond);

// Storing one more message of 17 MiB, index and all.
void BM_StoreOneLongMessage(benchmark::State& state) {
  Home& h = home();
  std::string text = prose(kLongBytes);
  text.replace(1000, 12, "stored again");
  for (auto _ : state) {
    auto db = h.home.engine.db();
    db->add_message(db->current_session(h.talker), h.talker, "user", "human", std::nullopt, text,
                    {tolvet::Block::Text{text}});
  }
}
BENCHMARK(BM_StoreOneLongMessage)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
