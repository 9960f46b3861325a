// Substring search through the trigram indexes: the same hits as LIKE '%text%', the indexes kept
// current, older files indexed when they open, long texts refused and long reads stopped in time.
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "store/db.hpp"
#include "store/deadline.hpp"
#include "store/migrate.hpp"
#include "store/search.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace tolvet {
namespace {

namespace fs = std::filesystem;

class SearchGrams : public testing::HomeTest {
 protected:
  SearchGrams() {
    fs::create_directories(home());
    reopen();
    town = db().create_tolvet("Ashford", 0, 0);
    ada = db().create_agent(town, "ada", "scribe", "", "rehearsal", {}, false);
    session = db().current_session(ada);
  }
  Db& db() { return *db_; }
  fs::path file() const { return home() / "tolvet.sqlite"; }
  void reopen() {
    db_.reset();
    db_ = std::make_unique<Db>(Db::open(file()));
  }
  std::int64_t say(const std::string& text, const char* kind = "human") {
    return db().add_message(session, ada, "user", kind, std::nullopt, text, {}).id;
  }

  // What LIKE finds, as the search read it before the indexes: message ids, then note ids.
  std::vector<std::int64_t> like_hits(const std::string& query, std::int64_t limit = 30) {
    const std::string pattern = db::like_contains(text::trim(query));
    std::vector<std::int64_t> out;
    auto m = db().prepare(
        "SELECT id FROM messages WHERE text LIKE ? ESCAPE '\\' AND kind != 'system' ORDER BY id DESC LIMIT ?");
    m.bind_all(pattern, limit);
    while (m.step()) out.push_back(m.int64(0));
    auto n = db().prepare(
        "SELECT id FROM library WHERE title LIKE ?1 ESCAPE '\\' OR body LIKE ?1 ESCAPE '\\' ORDER BY id DESC LIMIT ?2");
    n.bind_all(pattern, limit);
    while (n.step()) out.push_back(-n.int64(0));
    return out;
  }
  std::vector<std::int64_t> search_hits(const std::string& query, std::int64_t limit = 30) {
    std::vector<std::int64_t> out;
    for (const Json& hit : db().search_all(query, limit))
      out.push_back(hit["kind"] == "note" ? -hit["id"].get<std::int64_t>() : hit["id"].get<std::int64_t>());
    return out;
  }
  // The message ids the index itself holds a run of three characters for.
  std::vector<std::int64_t> indexed(const std::string& gram) {
    std::vector<std::int64_t> out;
    auto s = db().prepare("SELECT rowid FROM message_grams WHERE message_grams MATCH ? ORDER BY rowid");
    s.bind_all(db::gram_query(gram));
    while (s.step()) out.push_back(s.int64(0));
    return out;
  }

  std::unique_ptr<Db> db_;
  std::int64_t town = 0, ada = 0, session = 0;
};

TEST_F(SearchGrams, HitsAreThoseOfLikeForEveryKindOfQuery) {
  const std::vector<std::string> texts = {
      "Plant the wheat by the river",
      "WHEAT prices rose 100% this week",
      "only 100 and more",
      "files live in C:\\temp and snake_case",
      "snakeXcase names",
      "Ärger über die Öfen in München",
      "ärger klein geschrieben",
      "emoji 🌾🌾 harvest 🌾",
      "日本語のテキストを探す",
      "quote \"double\" and 'single' marks",
      "line one\nline two\ttabbed",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
      "wheat",
      // Too long for the index: read whole.
      std::string(40000, 'x') + " late WHEAT and 100% rye " + std::string(40000, 'y'),
  };
  for (const auto& t : texts) say(t);
  say("system text about wheat and 100%", "system");
  db().library_add(town, "Wheat notes", "sow in spring, 50% more", "", "ada");
  db().library_add(town, "Paths", "C:\\temp holds snake_case files", "grain", "ada");
  db().library_add(town, "Öfen", "München baking", "", "ada");
  db().library_add(town, "Long", std::string(70000, 'q') + " wheat by the mill", "", "ada");

  const std::vector<std::string> queries = {
      "wheat", "WHEAT", "WhEaT", "heat", "the w", "100%", "100", "0%", "%", "_", "e_c", "snake_case", "C:\\temp",
      "\\", "Ärger", "ärger", "ÄRGER", "münchen", "München", "🌾", "🌾🌾 h", "テキスト", "本語",
      "\"double\"", "'single'", "line one\nline", "\ttab", "aaab", std::string(20, 'a') + "b",
      "river", "no such thing", "ab", "a", "in", "grain", "spring, 50", "wheat by the river and more",
      "late wheat", "xxx late", "% rye", "qqq wheat", "y"};
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    EXPECT_EQ(search_hits(q), like_hits(q));
  }
  // The limit bounds each half, newest first, whichever way the search reads.
  EXPECT_EQ(search_hits("e", 2), like_hits("e", 2));
  EXPECT_EQ(search_hits("ea", 1), like_hits("ea", 1));
  EXPECT_EQ(search_hits("the", 1), like_hits("the", 1));
}

TEST(ContainsText, AgreesWithLikeOnRandomTexts) {
  // Small alphabets make many near misses: folded and unfolded letters, the LIKE wildcards and
  // escape, and letters outside ASCII whose case LIKE does not fold.
  Db db = Db::open_memory();
  const std::vector<std::string> alphabet = {"a", "A", "b", "B", "%", "_", "\\", "ä", "Ä", " "};
  std::mt19937 random(20261215);
  auto word = [&](int most) {
    std::string out;
    const int n = static_cast<int>(random() % static_cast<unsigned>(most + 1));
    for (int i = 0; i < n; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  auto s = db.prepare("SELECT ?1 LIKE ?2 ESCAPE '\\', contains_text(?1, ?3)");
  int found = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = word(12), needle = word(4);
    s.reset();
    s.bind_all(text, db::like_contains(needle), needle);
    ASSERT_TRUE(s.step());
    const bool like = s.int64(0) == 1;
    ASSERT_EQ(db::contains_text(text, needle), like) << "text \"" << text << "\" needle \"" << needle << "\"";
    ASSERT_EQ(s.int64(1) == 1, like) << "text \"" << text << "\" needle \"" << needle << "\"";
    found += like ? 1 : 0;
  }
  // Both outcomes were met often.
  EXPECT_GT(found, 400);
  EXPECT_LT(found, 3600);
}

TEST(GramQuery, QuotesEveryDistinctRunOfThreeCharacters) {
  EXPECT_EQ(db::gram_query("ab"), "");
  EXPECT_EQ(db::gram_query("äö"), "");
  EXPECT_EQ(db::gram_query("abc"), R"("abc")");
  EXPECT_EQ(db::gram_query("aaaa"), R"("aaa")");
  EXPECT_EQ(db::gram_query("a\"bc"), R"("""bc" AND "a""b")");
  EXPECT_EQ(db::gram_query("äöüß"), "\"äöü\" AND \"öüß\"");
  EXPECT_EQ(db::gram_query("ab\xff"), "");  // not UTF-8: no index
  EXPECT_EQ(db::gram_query(std::string("ab\0cd", 5)), "");
}

TEST_F(SearchGrams, TheIndexFollowsEveryInsertEditAndDelete) {
  const std::int64_t m = say("the barley is ripe");
  EXPECT_EQ(indexed("barley"), std::vector<std::int64_t>{m});
  db().run("UPDATE messages SET text='the oats are ripe', blocks=? WHERE id=?", R"([{"type":"text","text":"oats"}])",
           m);
  EXPECT_TRUE(indexed("barley").empty());
  EXPECT_EQ(indexed("oats"), std::vector<std::int64_t>{m});
  EXPECT_EQ(search_hits("oats are"), std::vector<std::int64_t>{m});
  EXPECT_TRUE(search_hits("barley").empty());
  db().run("DELETE FROM messages WHERE id=?", m);
  EXPECT_TRUE(indexed("oats").empty());
  EXPECT_TRUE(search_hits("oats").empty());

  // A row that grows too long for the index leaves it and is still found; shrunk, it is back.
  const std::int64_t grown = say("short rye");
  const std::string long_text = "rye " + std::string(70000, 'r');
  db().run("UPDATE messages SET text=? WHERE id=?", long_text, grown);
  EXPECT_TRUE(indexed("rye").empty());
  EXPECT_EQ(search_hits("rye "), std::vector<std::int64_t>{grown});
  db().run("UPDATE messages SET text='short rye again' WHERE id=?", grown);
  EXPECT_EQ(indexed("rye"), std::vector<std::int64_t>{grown});
  const std::int64_t huge = say(long_text);
  EXPECT_EQ(indexed("rye"), std::vector<std::int64_t>{grown});
  EXPECT_EQ(search_hits("rye "), (std::vector<std::int64_t>{huge, grown}));
  db().run("DELETE FROM messages WHERE id=?", huge);
  EXPECT_EQ(search_hits("rye "), std::vector<std::int64_t>{grown});

  const std::int64_t note = db().library_add(town, "Rye", "sown late", "", "ada");
  EXPECT_EQ(search_hits("sown"), std::vector<std::int64_t>{-note});
  db().run("UPDATE library SET body='sown early' WHERE id=?", note);
  EXPECT_EQ(search_hits("early"), std::vector<std::int64_t>{-note});
  EXPECT_TRUE(search_hits("late").empty());
  db().run("DELETE FROM library WHERE id=?", note);
  EXPECT_TRUE(search_hits("sown").empty());
  auto s = db().prepare("SELECT count(*) FROM note_grams WHERE note_grams MATCH '\"sow\"'");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), 0);
}

TEST(SearchGramsSchema, EveryBoundOfTheIndexIsTheOneTheQueriesUse) {
  // Each trigger, partial index and query compares a row's length with the same number: a row is
  // either in the index or read by the search of long rows, never neither.
  const std::regex bound(R"(length\((\w+\.)?\w+\) \+ length\((\w+\.)?\w+\) (<=|>) (\d+))");
  std::size_t found = 0;
  for (const char* batch : db::schema_batches()) {
    const std::string text(batch);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), bound); it != std::sregex_iterator(); ++it) {
      SCOPED_TRACE(it->str());
      EXPECT_EQ(std::stoll((*it)[4].str()), db::kMostGramChars);
      ++found;
    }
  }
  // Messages and notes: the insert and delete triggers, the update trigger's two, the partial index;
  // the pieces of long messages: their insert, delete and update triggers; the times of long messages.
  EXPECT_EQ(found, 14u);
}

TEST_F(SearchGrams, ARowAtTheBoundIsIndexedAndOnePastItIsStillFound) {
  // A message's length is its text's and its stored blocks' together.
  const std::int64_t probe = say("probe");
  const auto blocks = static_cast<std::size_t>(*db().one<std::int64_t>("SELECT length(blocks) FROM messages WHERE id=?", probe));
  const auto at = static_cast<std::size_t>(db::kMostGramChars) - blocks;
  const std::int64_t fits = say("oat " + std::string(at - 4, 'o'));
  const std::int64_t past = say("oat " + std::string(at - 3, 'o'));
  EXPECT_EQ(indexed("oat "), std::vector<std::int64_t>{fits});
  EXPECT_EQ(search_hits("oat "), (std::vector<std::int64_t>{past, fits}));
  const auto most = static_cast<std::size_t>(db::kMostGramChars);
  const std::int64_t note = db().library_add(town, "Oat", std::string(most - 3, 'o'), "", "ada");
  const std::int64_t long_note = db().library_add(town, "Oat", std::string(most - 2, 'o'), "", "ada");
  EXPECT_EQ(search_hits("oat"), (std::vector<std::int64_t>{past, fits, -long_note, -note}));
}

TEST_F(SearchGrams, AnOlderFileIsIndexedWhenItOpens) {
  // A file as a program without the indexes left it: no index tables or triggers, no mark, and
  // rows stored without them.
  for (const char* drop :
       {"DROP TRIGGER message_grams_ai", "DROP TRIGGER message_grams_ad", "DROP TRIGGER message_grams_au",
        "DROP TRIGGER note_grams_ai", "DROP TRIGGER note_grams_ad", "DROP TRIGGER note_grams_au",
        "DROP TABLE message_grams", "DROP TABLE note_grams", "DROP INDEX messages_large",
        "DROP INDEX library_large", "DELETE FROM kv WHERE key IN ('search_grams', 'schema_mark')"})
    db().exec(drop);
  const std::int64_t old_message = say("stored before the index: flax");
  const std::int64_t old_long = say("flax " + std::string(70000, 'f'));
  const std::int64_t old_note = db().library_add(town, "Old flax note", "kept", "", "ada");
  reopen();
  EXPECT_EQ(indexed("flax"), std::vector<std::int64_t>{old_message});
  EXPECT_EQ(search_hits("flax"), (std::vector<std::int64_t>{old_long, old_message, -old_note}));
  // Rows added since are indexed by the triggers, and a later open indexes nothing twice.
  const std::int64_t newer = say("more flax");
  reopen();
  EXPECT_EQ(indexed("flax"), (std::vector<std::int64_t>{old_message, newer}));
  EXPECT_EQ(db().kv_get("search_grams"), "1");
}

// `size` bytes of words of a fixed pseudo-random sequence: text whose runs of three characters
// narrow a search as those of real messages do.
std::string prose(std::size_t size) {
  static const char* kWords[] = {"harvest", "roads", "the", "mill", "river", "stone", "market", "of",
                                 "lumber",  "wheat", "and", "seed", "cart",  "hay",   "winter", "a"};
  std::string out;
  std::mt19937 random(20261216);
  while (out.size() < size) {
    out += kWords[random() % 16];
    out += ' ';
  }
  out.resize(size);
  return out;
}

// The pages of the file a connection asked its cache for since the last call.
int pages_read(Db& db) {
  int hit = 0, miss = 0, high = 0;
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 1);
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 1);
  return hit + miss;
}

TEST(TextPieces, EveryTextOfASearchLiesWholeInOnePiece) {
  const std::string emoji = "\xF0\x9F\x8C\xBE";  // four bytes
  struct Case {
    const char* name;
    std::string text;
  };
  std::string wide;
  while (wide.size() < 3 * db::kPieceBytes) wide += emoji + "\xC3\xA4" + "a";
  const std::vector<Case> cases = {
      {"empty", ""},
      {"short", "a few words"},
      {"one piece exactly", std::string(db::kPieceBytes, 'x')},
      {"one byte past a piece", std::string(db::kPieceBytes + 1, 'x')},
      {"several pieces", prose(5 * db::kPieceBytes + 77)},
      {"characters of two and four bytes", wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> pieces = db::text_pieces(c.text);
    EXPECT_EQ(pieces.empty(), c.text.empty());
    const std::size_t base = reinterpret_cast<std::uintptr_t>(c.text.data());
    std::size_t covered = 0;  // the end of the pieces so far
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::size_t start = reinterpret_cast<std::uintptr_t>(pieces[i].data()) - base;
      const std::size_t end = start + pieces[i].size();
      EXPECT_TRUE(utf8::valid(pieces[i])) << i;
      EXPECT_LE(pieces[i].size(), db::kPieceBytes + db::kPieceOverlapBytes + 6) << i;
      if (i == 0) {
        EXPECT_EQ(start, 0u);
      }
      // Each piece runs on into the next for at least the longest text a search may look for.
      if (i > 0) {
        EXPECT_GE(covered, start + db::kPieceOverlapBytes) << i;
      }
      EXPECT_GT(end, covered) << i;
      covered = end;
    }
    EXPECT_EQ(covered, c.text.size());
  }
}

TEST_F(SearchGrams, ALongMessageIsFoundThroughItsPiecesWithoutBeingReadWhole) {
  std::string text = prose(64 * db::kPieceBytes);
  // A phrase within a piece, one across the end of a piece, and the longest query of four-byte
  // characters across another.
  text.replace(20 * db::kPieceBytes + 100, 21, "a quaint turnip fair ");
  text.replace(30 * db::kPieceBytes - 7, 14, "golden parsnip");
  std::string emoji;
  for (std::size_t i = 0; i < db::kMostSearchChars; ++i) emoji += "\xF0\x9F\x8C\xBE";
  text.replace(40 * db::kPieceBytes - 500, emoji.size(), emoji);
  say("a short turnip message");
  const std::int64_t long_one = say(text);
  say("another short one");
  ASSERT_GT(*db().one<std::int64_t>("SELECT count(*) FROM message_pieces WHERE message_id=?", long_one), 60);

  const std::string crossing = text.substr(50 * db::kPieceBytes - 128, db::kMostSearchChars);
  for (const std::string& there : {std::string("quaint turnip"), std::string("GOLDEN parsnip"), emoji, crossing}) {
    SCOPED_TRACE(there.substr(0, 20));
    EXPECT_EQ(search_hits(there), std::vector<std::int64_t>{long_one});
    EXPECT_EQ(search_hits(there), like_hits(there));
  }
  // A phrase it does not hold is answered from the index, without reading the message's pages.
  pages_read(db());
  EXPECT_TRUE(search_hits("golden turnip").empty());
  EXPECT_LT(pages_read(db()), 100);
  EXPECT_EQ(search_hits("turnip"), like_hits("turnip"));

  // The pieces follow the message: edited, its new text is found and the old is not; deleted, it
  // leaves none behind.
  std::string edited = text;
  edited.replace(20 * db::kPieceBytes + 100, 21, "a quaint radish fair ");
  db().run("UPDATE messages SET text=? WHERE id=?", edited, long_one);
  EXPECT_TRUE(search_hits("quaint turnip").empty());
  EXPECT_EQ(search_hits("quaint radish"), std::vector<std::int64_t>{long_one});
  db().run("DELETE FROM messages WHERE id=?", long_one);
  EXPECT_TRUE(search_hits("quaint radish").empty());
  EXPECT_EQ(*db().one<std::int64_t>("SELECT count(*) FROM message_pieces"), 0);
}

TEST_F(SearchGrams, ALongMessageStoredBeforeThePiecesIsCutWhenTheFileOpens) {
  // A file as a program without the pieces left it, with a long message stored without them.
  for (const char* drop :
       {"DROP TRIGGER message_pieces_ai", "DROP TRIGGER message_pieces_ad", "DROP TRIGGER message_pieces_au",
        "DROP TRIGGER piece_grams_ai", "DROP TRIGGER piece_grams_ad", "DROP TABLE piece_grams",
        "DROP TABLE message_pieces", "DROP INDEX messages_large_time",
        "DELETE FROM kv WHERE key IN ('message_pieces', 'schema_mark')"})
    db().exec(drop);
  std::string text = prose(8 * db::kPieceBytes);
  text.replace(5 * db::kPieceBytes - 3, 11, "flax fields");
  const std::int64_t old_long = say(text);
  reopen();
  EXPECT_EQ(search_hits("flax fields"), std::vector<std::int64_t>{old_long});
  EXPECT_EQ(db().search_all("flax fields", 30).at(0)["text"], db::hit_text(text, "flax fields"));
  pages_read(db());
  EXPECT_TRUE(search_hits("flax meadows").empty());
  EXPECT_LT(pages_read(db()), 100);
  // A later open cuts nothing twice.
  const auto pieces = *db().one<std::int64_t>("SELECT count(*) FROM message_pieces");
  reopen();
  EXPECT_EQ(*db().one<std::int64_t>("SELECT count(*) FROM message_pieces"), pieces);
  EXPECT_EQ(db().kv_get("message_pieces"), "1");
  // Nor are the old messages cut again: a piece gone since stays gone.
  db().exec("DELETE FROM message_pieces WHERE id = (SELECT max(id) FROM message_pieces)");
  reopen();
  EXPECT_EQ(*db().one<std::int64_t>("SELECT count(*) FROM message_pieces"), pieces - 1);
}

TEST_F(SearchGrams, ATooLongQueryIsRefused) {
  say(std::string(300, 'x'));
  const std::string most(db::kMostSearchChars, 'x');
  EXPECT_EQ(search_hits(most).size(), 1u);
  EXPECT_EQ(db().archive(ada, most).size(), 0u);  // the session is still open
  // Characters are counted, not bytes: 256 two-byte letters are allowed.
  std::string umlauts;
  for (std::size_t i = 0; i < db::kMostSearchChars; ++i) umlauts += "ä";
  EXPECT_NO_THROW(db().search_all(umlauts, 30));
  // The longest query of all different characters asks the index for 254 runs at once.
  std::string distinct;
  for (char32_t c = 0x4E00; c < 0x4E00 + db::kMostSearchChars; ++c) utf8::append(distinct, c);
  const std::int64_t hit = say("before " + distinct + " after");
  EXPECT_EQ(search_hits(distinct), std::vector<std::int64_t>{hit});
  for (const std::string& query : {most + "x", umlauts + "ä", std::string(49998, 'a') + "b"}) {
    try {
      db().search_all(query, 30);
      ADD_FAILURE() << "no error for " << query.size() << " bytes";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "a search can look for at most 256 characters; try a shorter one");
    }
    EXPECT_THROW(db().archive(ada, query), Error);
  }
}

// A clock that moves on by `step` at every reading, and counts the readings: the search reads it
// every few hundred steps of SQLite's machine, so its readings measure the work done.
struct SteppingClock {
  explicit SteppingClock(std::chrono::nanoseconds step)
      : over([this, step] { return clock::Time() + step * (++reads); }) {}
  std::atomic<int> reads{0};
  clock::Override over;
};

TEST_F(SearchGrams, TheLongSearchOfALargeMessageEndsAtOnce) {
  // Half a MiB of "a", then the longest query of "a"s ending in "b": the message is too long for
  // the index and is read once, in one pass whatever the query; of the indexed rows, none holds
  // "aab" and none is read.
  say(std::string(512 * 1024, 'a'));
  say(std::string(1000, 'a'));
  const std::string query = std::string(db::kMostSearchChars - 1, 'a') + "b";
  SteppingClock clock(std::chrono::milliseconds(100));
  EXPECT_TRUE(db().search_all(query, 30).empty());
  // Stopping at 5 seconds would take 50 readings.
  EXPECT_LT(clock.reads.load(), 10);
  // A text that is there is found in both, through the index and in the long row.
  const std::string there(db::kMostSearchChars, 'a');
  EXPECT_EQ(db().search_all(there, 30).size(), 2u);
  EXPECT_LT(clock.reads.load(), 20);
}

TEST_F(SearchGrams, ASearchPastItsTimeStopsWithAClearError) {
  // Thousands of rows that a two-letter query (which no index narrows) has to read.
  {
    Tx tx(db());
    for (int i = 0; i < 3000; ++i) say("row " + std::to_string(i) + " of the long history");
    tx.commit();
  }
  db().end_session(ada);
  const auto step = db::kSearchTime / 4;
  for (const char* what : {"search", "archive"}) {
    SCOPED_TRACE(what);
    SteppingClock clock(step);
    try {
      if (std::string_view(what) == "search") db().search_all("zq", 30);
      else db().archive(ada, "zq");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "the search took too long; try a longer, more exact search");
    }
    // It stopped at the first reading past its time: the start, then four more steps.
    EXPECT_EQ(clock.reads.load(), 5);
  }
  // With time to spare the same searches finish, and the connection serves on.
  SteppingClock slow(std::chrono::microseconds(1));
  EXPECT_TRUE(db().search_all("zq", 30).empty());
  EXPECT_EQ(db().archive(ada, "history").size(), 1u);
  EXPECT_EQ(search_hits("y", 2), like_hits("y", 2));
}

}  // namespace
}  // namespace tolvet

namespace tolvet {
namespace {

// A hit carries the stretch of a long text around its first match, never the whole text: a search
// through messages of many MiB answers with a few KiB, and what the hit shows first holds the match.
TEST_F(SearchGrams, AHitOfALongTextCarriesTheStretchAroundItsMatch) {
  const std::string filler = "lorem ipsum dolor sit amet, ";
  std::string before, after;
  while (before.size() < 3 * 1024 * 1024) before += filler;
  while (after.size() < 64 * 1024) after += "Ünïcödé wörds ";
  const std::string phrase = "the Purple Marmalade hovercraft";
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    bool cut_before, cut_after;
  } cases[] = {
      {"in the middle of a long message", before + phrase + after, "purple marmalade", true, true},
      {"at the start of a long message", phrase + after, "PURPLE", false, true},
      {"at the end of a long message", before + phrase, "hovercraft", true, false},
      {"in a long message of many-byte characters", after + phrase + after, "marmalade hover", true, true},
      {"in a short message", "say " + phrase, "marmalade", false, false},
  };
  for (const Case& c : cases) {
    const std::int64_t id = say(c.text);
    const std::vector<Json> hits = db().search_all(c.query, 30);
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits[0]["id"], id) << c.name;
    const std::string text = hits[0]["text"].get<std::string>();
    EXPECT_TRUE(utf8::valid(text)) << c.name;
    EXPECT_LE(text.size(), db::kHitBytes + 2 * std::string("…").size() + 3) << c.name;
    EXPECT_EQ(text.starts_with("…"), c.cut_before) << c.name;
    EXPECT_EQ(text.ends_with("…"), c.cut_after) << c.name;
    if (!c.cut_before && !c.cut_after) {
      EXPECT_EQ(text, c.text) << c.name;
    }
    // The match lies within what a hit's line shows: its first 120 characters.
    const std::size_t at = text.find(phrase);
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_LT(utf8::code_points(std::string_view(text).substr(0, at + phrase.size())), 120u) << c.name;
    db().run("DELETE FROM messages WHERE id = ?", id);
  }
  // A long note's body the same way; its short title whole.
  db().library_add(town, "Long read", before + phrase + after, "", "ada");
  const std::vector<Json> notes = db().search_all("marmalade", 30);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Long read");
  EXPECT_NE(notes[0]["text"].get<std::string>().find(phrase), std::string::npos);
  EXPECT_LE(notes[0]["text"].get<std::string>().size(), db::kHitBytes + 9);
}

}  // namespace
}  // namespace tolvet

namespace tolvet {
namespace {

// The piece of `pieces` (of `text`) that a search cuts a hit from: the first that holds `needle`.
std::size_t first_holding(const std::vector<std::string_view>& pieces, std::string_view needle) {
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (db::contains_text(pieces[i], needle)) return i;
  return pieces.size();
}

// Wherever a match lies, the stretch cut from the first piece that holds it and the pieces either
// side is the one cut from the whole text: near the text's start and end, at each piece's start
// (where the stretch's lead lies in the piece before) and across each piece's end (where the
// stretch runs on into the piece after), in text of one-byte and of many-byte characters, for the
// shortest text a search narrows by the index and the longest it may look for.
TEST(PieceHitText, IsTheHitOfTheWholeTextWhereverTheMatchLies) {
  std::string wide;
  while (wide.size() < 2 * db::kPieceBytes + 2000) wide += "Ünïcödé wörds \xF0\x9F\x8C\xBE ";
  std::string longest;  // 256 characters of four bytes: the most a search may look for
  for (std::size_t i = 0; i < db::kMostSearchChars; ++i) longest += "\xF0\x9D\x84\x9E";
  struct Needle {
    const char* name;
    std::string placed, query;
  };
  const std::vector<Needle> needles = {
      {"three letters in another case", "Q~q", "q~Q"},
      {"the longest", longest, longest},
  };
  // Three pieces: the first, one with pieces either side, the last.
  for (const std::string& base : {prose(2 * db::kPieceBytes + 2000), wide}) {
    const std::vector<std::string_view> base_pieces = db::text_pieces(base);
    ASSERT_EQ(base_pieces.size(), 3u);
    for (const Needle& n : needles) {
      SCOPED_TRACE(std::string(n.name) + (base == wide ? ", many-byte text" : ", one-byte text"));
      // Where the needle goes: the text's start and end, and all round each piece's start and the
      // end of the piece before (where the needle lies in both pieces, then in the later alone).
      std::vector<std::size_t> at;
      for (std::size_t i = 0; i < 50; ++i) at.push_back(i);
      for (std::size_t i = 0; i < 50; ++i) at.push_back(base.size() - i);
      for (std::size_t k = 1; k < base_pieces.size(); ++k) {
        const auto start = static_cast<std::size_t>(base_pieces[k].data() - base.data());
        const auto end = static_cast<std::size_t>(base_pieces[k - 1].data() + base_pieces[k - 1].size() - base.data());
        for (std::size_t p = start - 50; p < start + 50; ++p) at.push_back(p);
        // The last places where the piece before holds the needle whole, and the first where it does not.
        const std::size_t last = end - n.placed.size();
        for (std::size_t p = last - 1000; p < last + 50; p += 17) at.push_back(p);
        for (std::size_t p = last - 8; p < last + 8; ++p) at.push_back(p);
      }
      int cut_from_before = 0, cut_into_after = 0;
      for (std::size_t p : at) {
        while (p < base.size() && (static_cast<unsigned char>(base[p]) & 0xC0) == 0x80) ++p;
        std::string text = base;
        text.insert(p, n.placed);
        const std::vector<std::string_view> pieces = db::text_pieces(text);
        const std::size_t k = first_holding(pieces, n.query);
        ASSERT_LT(k, pieces.size()) << p;
        const auto start = static_cast<std::size_t>(pieces[k].data() - text.data());
        const std::optional<std::string_view> before = k > 0 ? std::optional(pieces[k - 1]) : std::nullopt;
        const std::optional<std::string_view> after =
            k + 1 < pieces.size() ? std::optional(pieces[k + 1]) : std::nullopt;
        const std::string cut = db::piece_hit_text(before, pieces[k], after, n.query);
        ASSERT_EQ(cut, db::hit_text(text, n.query)) << "placed at " << p << ", piece " << k;
        if (k > 0 && p < start + db::kHitLead) ++cut_from_before;
        if (after && p + db::kHitBytes > start + pieces[k].size() + db::kHitLead) ++cut_into_after;
      }
      // A needle too long to lie in the piece before with its lead, placed just after a piece's
      // start, is cut with the lead from the piece before; a shorter one lies in the piece before
      // then. A shorter one at a piece's end has its stretch run on into the piece after; the longest
      // leaves no room for that.
      const bool longest_needle = n.placed.size() > db::kPieceOverlapBytes - db::kHitLead;
      EXPECT_GT(longest_needle ? cut_from_before : cut_into_after, 10);
      EXPECT_EQ(longest_needle ? cut_into_after : cut_from_before, 0);
    }
  }
}

// A hit in a long message is answered as it always was, the stretch around its first match, but cut
// from the pieces of the message the index holds: the message itself is never read, whatever the
// hit's place in it.
TEST_F(SearchGrams, AHitInALongMessageIsCutFromItsPiecesWithoutReadingIt) {
  std::string text = prose(64 * db::kPieceBytes);
  std::string longest;
  for (std::size_t i = 0; i < db::kMostSearchChars; ++i) longest += "\xF0\x9D\x84\x9E";
  const std::string syntax = R"("NEAR(a* b) AND c:^d" OR {x} 100%_\ -y)";
  struct Case {
    const char* name;
    std::size_t at;
    std::string placed, query;
  };
  // Each piece but the last begins `kPieceBytes` after the one before, and ends `kPieceOverlapBytes`
  // into the next (the text is of one-byte characters up to the longest query's end).
  const std::size_t piece = db::kPieceBytes, overlap = db::kPieceOverlapBytes;
  const std::vector<Case> cases = {
      {"near the start", 3, "copper kettle", "copper kettle"},
      {"near the end", text.size() - 20, "tin whistle", "tin whistle"},
      {"in the middle", 12 * piece + 100, "quaint turnip", "quaint turnip"},
      {"across a piece's start, in both pieces", 5 * piece - 7, "golden parsnip", "GOLDEN Parsnip"},
      {"at the end of a piece, the stretch running on into the next", 7 * piece + overlap - 14, "velvet lantern",
       "velvet lantern"},
      {"just past a piece's end, its lead in the piece before", 9 * piece + 4, longest, longest},
      {"of query syntax", 15 * piece + 500, syntax, syntax},
      {"held twice", 2 * piece + 50, "twice seen", "twice seen"},
  };
  for (const Case& c : cases) text.replace(c.at, c.placed.size(), c.placed);
  text.replace(20 * piece, 10, "twice seen");
  ASSERT_TRUE(utf8::valid(text));
  say("a short note of a quaint turnip");
  const std::int64_t long_one = say(text);
  say("a short word on " + syntax);
  // The longest query lies in the later piece alone.
  const std::vector<std::string_view> pieces = db::text_pieces(text);
  ASSERT_EQ(first_holding(pieces, longest), 9u);
  ASSERT_EQ(pieces[8].size(), piece + overlap);
  // Reading the message would take every page its text is stored on; a search takes under half.
  const auto most_pages = static_cast<int>(text.size() / *db().one<std::int64_t>("PRAGMA page_size") / 2);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pages_read(db());
    const std::vector<Json> hits = db().search_all(c.query, 30);
    EXPECT_LT(pages_read(db()), most_pages);
    EXPECT_EQ(search_hits(c.query), like_hits(c.query));
    const auto hit = std::find_if(hits.begin(), hits.end(), [&](const Json& h) { return h["id"] == long_one; });
    ASSERT_NE(hit, hits.end());
    EXPECT_EQ((*hit)["text"], db::hit_text(text, c.query));
    EXPECT_EQ((*hit)["at"], *db().one<std::string>("SELECT created_at FROM messages WHERE id=?", long_one));
    EXPECT_EQ((*hit)["session_id"], session);
    EXPECT_EQ((*hit)["agent_id"], ada);
  }
  // A phrase it does not hold: nothing, from the index alone.
  pages_read(db());
  EXPECT_TRUE(search_hits("velvet turnip").empty());
  EXPECT_LT(pages_read(db()), most_pages);
  EXPECT_TRUE(like_hits("velvet turnip").empty());

  // Long messages are answered newest first within the limit, as short ones are.
  std::string newer = prose(3 * piece);
  newer.replace(piece + 9, 13, "quaint turnip");
  const std::int64_t newer_one = say(newer);
  say("one more quaint turnip");
  for (std::int64_t limit : {1, 2, 3, 30}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(search_hits("quaint turnip", limit), like_hits("quaint turnip", limit));
  }
  const std::vector<Json> hits = db().search_all("quaint turnip", 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[1]["id"], newer_one);
  EXPECT_EQ(hits[1]["text"], db::hit_text(newer, "quaint turnip"));
  EXPECT_EQ(hits[2]["id"], long_one);
  EXPECT_EQ(hits[2]["text"], db::hit_text(text, "quaint turnip"));
}

}  // namespace
}  // namespace tolvet
