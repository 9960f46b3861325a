// The store at the sizes a long-lived settlement reaches: 100,000 library notes under the
// full-text index, and a session of 100,000 messages.
#include "store/block.hpp"
#include "store/block_scan.hpp"
#include "store/db.hpp"

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tolvet::Block;
using tolvet::Db;
using tolvet::Tx;

namespace {

constexpr int kNotes = 100000;
constexpr int kMessages = 100000;

// A fresh folder under the system's temporary folder, removed at exit.
fs::path scratch(const char* name) {
  static std::vector<fs::path> made;
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      for (const auto& p : made) fs::remove_all(p, ec);
    }
  } cleanup;
  std::string templ = (fs::temp_directory_path() / (std::string("tolvet-bench-") + name + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) std::abort();
  made.emplace_back(templ);
  return made.back();
}

// Words made of syllables: a vocabulary of a few thousand, some common, most rare.
class Words {
 public:
  explicit Words(unsigned seed) : rng_(seed) {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tor", "ash", "bel", "dun", "fen", "gar", "hol", "isk",
                               "jor", "kel", "lin", "mor", "nes", "orn", "pel", "quo", "ril", "sam", "tun", "ulf"};
    for (const char* a : syllables)
      for (const char* b : syllables)
        for (const char* c : {"", "a", "en", "ith"}) vocab_.push_back(std::string(a) + b + c);
  }
  std::string text(int words) {
    // A skewed pick: low indexes (common words) come up far more often.
    std::string out;
    for (int i = 0; i < words; ++i) {
      double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      auto index = static_cast<size_t>(u * u * u * static_cast<double>(vocab_.size()));
      if (!out.empty()) out += ' ';
      out += vocab_[index];
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocab_;
};

void fill_library(Db& db, std::int64_t tolvet, std::int64_t other, int count) {
  Words words(7);
  Tx tx(db);
  for (int i = 0; i < count; ++i) {
    // One note in ten belongs to another settlement.
    db.library_add(i % 10 == 9 ? other : tolvet, words.text(5), words.text(80), words.text(3), "bench");
  }
  tx.commit();
}

struct Library {
  fs::path dir = scratch("library");
  Db db = Db::open(dir / "tolvet.sqlite");
  std::int64_t tolvet = db.create_tolvet("Ashford", 0, 0);
  std::int64_t other = db.create_tolvet("Brindle", 1, 1);
  Library() { fill_library(db, tolvet, other, kNotes); }
};

Library& library() {
  static Library lib;
  return lib;
}

struct Chat {
  fs::path dir = scratch("chat");
  Db db = Db::open(dir / "tolvet.sqlite");
  std::int64_t agent = 0;
  std::int64_t session = 0;
  Chat() {
    auto tolvet = db.create_tolvet("Ashford", 0, 0);
    agent = db.create_agent(tolvet, "ada", "scribe", "", "rehearsal", {}, false);
    session = db.current_session(agent);
    Words words(11);
    Tx tx(db);
    for (int i = 0; i < kMessages; ++i) {
      std::string text = words.text(40);
      if (i % 2 == 0)
        db.add_message(session, agent, "user", "human", std::nullopt, text, {Block::Text{text}});
      else
        db.add_message(session, agent, "assistant", "assistant", std::nullopt, text,
                       {Block::Text{text}, Block::ToolUse{"t" + std::to_string(i), "library_search",
                                                          tolvet::Json{{"query", words.text(2)}}}});
    }
    tx.commit();
  }
};

Chat& chat() {
  static Chat c;
  return c;
}

// 100,000 notes into a new database in one transaction, the full-text index kept by its trigger.
void BM_LibraryAdd100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = scratch("fill");
    {
      Db db = Db::open(dir / "tolvet.sqlite");
      auto t = db.create_tolvet("Ashford", 0, 0);
      state.ResumeTiming();
      fill_library(db, t, t, kNotes);
      state.PauseTiming();
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}
BENCHMARK(BM_LibraryAdd100k)->Unit(benchmark::kMillisecond)->Iterations(1);

// One more note, committed on its own, into a library of 100,000.
void BM_LibraryAddOneCommitted(benchmark::State& state) {
  auto& lib = library();
  Words words(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib.db.library_add(lib.tolvet, words.text(5), words.text(80), words.text(3), "bench"));
  }
}
BENCHMARK(BM_LibraryAddOneCommitted)->Unit(benchmark::kMicrosecond);

// The agents' library_search (limit 8) and the library panel (limit 100) over 100,000 notes.
// Common words ("the" of a question, frequent names) match nearly every note, so every match is
// ranked; a rare word matches a few hundred.
void library_search(benchmark::State& state, const std::vector<std::string>& queries) {
  auto& lib = library();
  size_t i = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    auto notes = lib.db.library_search(lib.tolvet, queries[i++ % queries.size()], state.range(0));
    found += static_cast<std::int64_t>(notes.size());
    benchmark::DoNotOptimize(notes);
  }
  state.counters["notes"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
void BM_LibrarySearchCommon(benchmark::State& state) {
  library_search(state, {"Where's the kalo plan?", "kamo", "kaka lolo"});
}
void BM_LibrarySearchRare(benchmark::State& state) { library_search(state, {"ulfulfith", "ulfuln", "ulftunith"}); }
BENCHMARK(BM_LibrarySearchCommon)->Arg(8)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibrarySearchRare)->Arg(8)->Arg(100)->Unit(benchmark::kMillisecond);

// A query without words: the newest notes.
void BM_LibraryNewest(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.db.library_search(lib.tolvet, "?!", 100));
}
BENCHMARK(BM_LibraryNewest)->Unit(benchmark::kMicrosecond);

// The duplicate check: one lookup of the stored fingerprint through its index.
void BM_LibraryHas(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.db.library_has(lib.tolvet, "no such title", "no such body"));
}
BENCHMARK(BM_LibraryHas)->Unit(benchmark::kMillisecond);

// The last 50 messages of a session of 100,000, by the store's whole listing. Repeated, since the
// first run (with a cold page cache) takes about twice as long as the later ones.
void BM_MessagesWholeSessionLast50(benchmark::State& state) {
  auto& c = chat();
  for (auto _ : state) {
    auto rows = c.db.messages(c.session);
    std::vector<tolvet::MessageRow> last(rows.end() - 50, rows.end());
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_MessagesWholeSessionLast50)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same 50 rows by the store's paged reader: the newest page, and a page from a mark in the middle.
void BM_MessagesBefore50(benchmark::State& state) {
  auto& c = chat();
  const std::optional<std::int64_t> mark =
      state.range(0) ? c.db.one<std::int64_t>("SELECT MIN(id) + ? FROM messages WHERE session_id=?", kMessages / 2,
                                              c.session)
                     : std::nullopt;
  for (auto _ : state) benchmark::DoNotOptimize(c.db.messages_before(c.session, mark, 50));
}
BENCHMARK(BM_MessagesBefore50)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The raw indexed query those pages amount to: the same rows and columns copied out, nothing decoded.
void BM_MessagesLast50Raw(benchmark::State& state) {
  auto& c = chat();
  sqlite3_stmt* s = nullptr;
  const char* sql =
      "SELECT id, session_id, agent_id, role, kind, peer, text, blocks, created_at FROM messages "
      "WHERE session_id=? AND id<? ORDER BY id DESC LIMIT 50";
  if (sqlite3_prepare_v2(c.db.raw(), sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
  auto text = [&](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
  };
  for (auto _ : state) {
    std::vector<std::array<std::string, 6>> rows;
    sqlite3_bind_int64(s, 1, c.session);
    sqlite3_bind_int64(s, 2, std::numeric_limits<std::int64_t>::max());
    while (sqlite3_step(s) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(s, 0) + sqlite3_column_int64(s, 1) + sqlite3_column_int64(s, 2));
      rows.push_back({text(3), text(4), text(5), text(6), text(7), text(8)});
    }
    sqlite3_reset(s);
    std::reverse(rows.begin(), rows.end());
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(s);
}
BENCHMARK(BM_MessagesLast50Raw)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same 50 rows read directly through the session index, newest first, with the store's reader.
void BM_MessagesLast50ByIndex(benchmark::State& state) {
  auto& c = chat();
  for (auto _ : state) {
    auto s = c.db.prepare("SELECT * FROM messages WHERE session_id=? ORDER BY id DESC LIMIT 50");
    s.bind_all(c.session);
    std::vector<tolvet::MessageRow> last;
    while (s.step()) last.push_back(tolvet::db::message_from(s));
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_MessagesLast50ByIndex)->Unit(benchmark::kMicrosecond);

// The block lists of those 50 rows alone, decoded by the general reader (arg 0) and by the quick
// one the store tries first (arg 1).
void BM_BlocksDecode50(benchmark::State& state) {
  auto& c = chat();
  std::vector<std::string> texts;
  auto s = c.db.prepare("SELECT blocks FROM messages WHERE session_id=? ORDER BY id DESC LIMIT 50");
  s.bind_all(c.session);
  while (s.step()) texts.push_back(s.text(0));
  for (auto _ : state) {
    for (const auto& text : texts) {
      if (state.range(0)) {
        auto blocks = tolvet::blocks::scan(text);
        if (!blocks) std::abort();
        benchmark::DoNotOptimize(blocks);
      } else {
        benchmark::DoNotOptimize(tolvet::blocks::parse(text));
      }
    }
  }
}
BENCHMARK(BM_BlocksDecode50)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
