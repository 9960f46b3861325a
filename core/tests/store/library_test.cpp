/*
 * Covers the library of notes kept for each settlement and the text search over notes and
 * messages. The first two tests pin the pure helpers that turn typed text into a full-text query
 * or a LIKE pattern. The fixture then opens a store on disk with two settlements, and its tests
 * often place a matching note in the other one to show that library searches and duplicate checks
 * stay within the settlement asked for. The search across everything, by contrast, matches literal
 * text in both settlements.
 */
#include "store/block.hpp"
#include "store/db.hpp"
#include "store/search.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolvet {
namespace {

namespace fs = std::filesystem;

class LibraryTest : public testing::HomeTest {
 protected:
  // The store is a file and not in memory, so that a test can close it and open the same data
  // again.
  LibraryTest() {
    fs::create_directories(home());
    db_ = std::make_unique<Db>(Db::open(home() / "tolvet.sqlite"));
    here = db().create_tolvet("Ashford", 0, 0);
    there = db().create_tolvet("Brindle", 10, 10);
  }
  Db& db() { return *db_; }

  std::vector<std::string> titles(const std::vector<LibraryNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.title);
    return out;
  }

  // Held by pointer so that a test can destroy the connection and put a new one in its place.
  std::unique_ptr<Db> db_;
  std::int64_t here = 0;
  std::int64_t there = 0;
};

// Text is cut at punctuation and spaces, lowercased, and each piece is quoted and starred, then
// joined with OR. The quotes turn words such as NEAR or NOT into plain search terms. A single
// ASCII letter or digit is dropped, so "Where's" gives just "where" and "v2.0" gives "v2", while a
// lone é is kept. Bytes that are not valid UTF-8 also separate pieces. Text with nothing left
// gives an empty query.
TEST(FtsQuery, AnyTextBecomesQuotedPrefixPieces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Where's the Q3 plan?", R"("where"* OR "the"* OR "q3"* OR "plan"*)"},
      {"", ""},
      {"    ", ""},
      {"!!! ?? ... -- ''", ""},
      {"a b c 1 2 *", ""},
      {R"("quoted" phrase)", R"("quoted"* OR "phrase"*)"},
      {R"(unbalanced " quote)", R"("unbalanced"* OR "quote"*)"},
      {"foo*", R"("foo"*)"},
      {"-excluded not-this", R"("excluded"* OR "not"* OR "this"*)"},
      {"NEAR(alpha beta, 5)", R"("near"* OR "alpha"* OR "beta"*)"},
      {"title:secret", R"("title"* OR "secret"*)"},
      {"AND OR NOT", R"("and"* OR "or"* OR "not"*)"},
      {"^start + {col}", R"("start"* OR "col"*)"},
      {"é", R"("é"*)"},
      {"ÉCOLE Straße", R"("école"* OR "straße"*)"},
      {"日本語のテキスト", R"("日本語のテキスト"*)"},
      {"x\xff\xfeyz", R"("yz"*)"},
      {"tab\tnew\nline", R"("tab"* OR "new"* OR "line"*)"},
      {"v2.0", R"("v2"*)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(db::fts_query(text), want) << text;
}

// The order matters for a backslash followed by a percent sign. Doubling backslashes first and
// escaping the percent sign second gives three backslashes and the sign. The other way round, the
// backslash added for the sign would itself be doubled, leaving the sign a wildcard.
TEST(LikeContains, EscapesBackslashFirst) {
  EXPECT_EQ(db::like_contains("100%"), R"(%100\%%)");
  EXPECT_EQ(db::like_contains("a_b"), R"(%a\_b%)");
  EXPECT_EQ(db::like_contains(R"(C:\temp)"), R"(%C:\\temp%)");
  EXPECT_EQ(db::like_contains(R"(\%)"), R"(%\\\%%)");
}

TEST_F(LibraryTest, AddGetCount) {
  auto id = db().library_add(here, "Library rules", "Quiet after dark.", "rules, quiet", "mayor");
  auto got = db().library_get(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, id);
  EXPECT_EQ(got->tolvet_id, here);
  EXPECT_EQ(got->title, "Library rules");
  EXPECT_EQ(got->body, "Quiet after dark.");
  EXPECT_EQ(got->tags, "rules, quiet");
  EXPECT_EQ(got->author, "mayor");
  EXPECT_FALSE(got->created_at.empty());
  EXPECT_FALSE(db().library_get(id + 1).has_value());
  db().library_add(there, "Elsewhere", "x", "", "bob");
  EXPECT_EQ(db().library_count(here), 1);
  EXPECT_EQ(db().library_count(there), 1);
  // An unknown settlement counts as zero and is no error.
  EXPECT_EQ(db().library_count(999), 0);
}

TEST_F(LibraryTest, SearchRanksPrefixesWithinOneSettlement) {
  db().library_add(here, "Library rules", "Books go back on the shelf.", "", "mayor");
  db().library_add(here, "Harvest plan", "Wheat first, then flax. The plan holds.", "farm", "ada");
  db().library_add(here, "Plan plan plan", "plan for the plan", "plan", "ada");
  db().library_add(there, "Library of Brindle", "plan of another settlement", "plan", "bob");

  // "libr" finds the note by prefix. The Brindle note would match too, but it belongs to the other
  // settlement.
  EXPECT_EQ(titles(db().library_search(here, "libr", 8)), std::vector<std::string>{"Library rules"});
  // bm25: the note that says "plan" most often comes first; the other settlement never shows.
  EXPECT_EQ(titles(db().library_search(here, "plan", 8)), (std::vector<std::string>{"Plan plan plan", "Harvest plan"}));
  // The limit cuts the ranked list, so the best match remains, not the first one stored.
  EXPECT_EQ(titles(db().library_search(here, "plan", 1)), std::vector<std::string>{"Plan plan plan"});
  // Tags are indexed.
  EXPECT_EQ(titles(db().library_search(here, "farm", 8)), std::vector<std::string>{"Harvest plan"});
  EXPECT_TRUE(db().library_search(here, "brindle", 8).empty());
  EXPECT_EQ(titles(db().library_search(there, "brindle", 8)), std::vector<std::string>{"Library of Brindle"});
}

TEST_F(LibraryTest, HostileQueriesNeverFailAndStayInTheirSettlement) {
  db().library_add(here, "Deploy steps", "Run make, then ship.", "ops", "ada");
  db().library_add(there, "Deploy secrets", "ship: the other place", "ops", "bob");
  // Query operators, unbalanced quotes and brackets, column filters, SQL and LIKE wildcards, which
  // must neither raise an error nor reach the other settlement's note.
  const std::vector<std::string> hostile = {
      R"(")",       R"("")",           R"(deploy")",          "*",          "deploy*",     "-deploy",
      "NEAR(",      "NEAR(deploy ship)", "title:deploy",     ":",          "tolvet_id:2", "deploy OR",
      "AND",        "NOT deploy",      "(deploy",            "deploy)",    "^deploy",     "{title}: ship",
      "deploy + ship", "'; DROP TABLE library; --", "\\",     "%",          "_"};
  for (const auto& q : hostile) {
    SCOPED_TRACE(q);
    std::vector<LibraryNote> found;
    ASSERT_NO_THROW(found = db().library_search(here, q, 8));
    for (const auto& n : found) EXPECT_EQ(n.tolvet_id, here);
  }
  // The note is still there after the query that contains DROP TABLE.
  EXPECT_EQ(db().library_count(here), 1);
  // Operators do not stop the words from matching: "near" occurs in neither title nor body, but
  // the note has "deploy" and "ship".
  EXPECT_EQ(titles(db().library_search(here, "\"deploy\" NEAR(ship)", 8)), std::vector<std::string>{"Deploy steps"});
}

TEST_F(LibraryTest, QueryWithoutWordsGivesNewestNotes) {
  for (int i = 1; i <= 5; ++i) db().library_add(here, "note " + std::to_string(i), "body", "", "ada");
  // Stored last, so it would head the list if the fallback to the newest notes forgot the
  // settlement.
  db().library_add(there, "note elsewhere", "body", "", "bob");
  for (const std::string q : {"", "   ", "?!", "a b c", "- * :"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(titles(db().library_search(here, q, 3)), (std::vector<std::string>{"note 5", "note 4", "note 3"}));
  }
}

TEST_F(LibraryTest, DuplicatesThroughFingerprints) {
  db().library_add(here, "deploy steps", "run   make.", "", "ada");
  struct Case {
    std::int64_t tolvet;
    std::string title;
    std::string body;
    bool want;
  };
  // Two notes are the same when title and body agree after ignoring case, the length of white
  // space runs and space at the ends. Punctuation still counts, so "make!" differs from "make.",
  // and both parts must match within the same settlement.
  const std::vector<Case> cases = {
      {here, "Deploy  Steps", "Run make.", true},
      {here, "  DEPLOY steps\n", "RUN\tMAKE.", true},
      {here, "Deploy steps", "Run make!", false},
      {here, "Deploy", "Run make.", false},
      {there, "deploy steps", "run   make.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db().library_has(c.tolvet, c.title, c.body), c.want) << c.title << "|" << c.body;
  // A body that matches another note's title does not count.
  EXPECT_FALSE(db().library_has(here, "run make.", "deploy steps"));
}

TEST_F(LibraryTest, NotesStoredWithoutAFingerprintGetOneWhenTheStoreOpens) {
  // Notes as an older program stored them: no fingerprint column value.
  db().run("INSERT INTO library(tolvet_id,title,body,tags,author,created_at) VALUES(?,?,?,?,?,?)", here,
           "Deploy steps", "run   make.", "", "ada", "2025-01-01T00:00:00+00:00");
  db().run("INSERT INTO library(tolvet_id,title,body,tags,author,created_at) VALUES(?,?,?,?,?,?)", there,
           "Other", "note", "", "bob", "2025-01-01T00:00:00+00:00");
  // The duplicate check goes by the fingerprint, so a row without one is not found even though its
  // text matches.
  EXPECT_FALSE(db().library_has(here, "deploy steps", "Run make."));
  // Closed explicitly first, because the assignment below would otherwise open the second
  // connection before it destroyed the old one.
  db_.reset();
  db_ = std::make_unique<Db>(Db::open(home() / "tolvet.sqlite"));
  EXPECT_TRUE(db().library_has(here, "deploy steps", "Run make."));
  EXPECT_TRUE(db().library_has(there, "other", "NOTE"));
  EXPECT_FALSE(db().library_has(here, "other", "note"));
  EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM library WHERE fingerprint IS NULL"), 0);
}

TEST_F(LibraryTest, SearchAllFindsMessagesAndNotesLiterally) {
  auto ada = db().create_agent(here, "ada", "scribe", "", "rehearsal", {}, false);
  auto session = db().current_session(ada);
  auto hit1 = db().add_message(session, ada, "user", "human", std::nullopt, "we are 100% sure", {});
  // This would match if the percent sign in the query were taken as a wildcard.
  db().add_message(session, ada, "user", "human", std::nullopt, "only 100 and more", {});
  // Contains the searched text but must stay out of the results, because its sender is the system.
  db().add_message(session, ada, "user", "system", std::nullopt, "system says 100% too", {});
  auto hit2 = db().add_message(session, ada, "assistant", "assistant", std::nullopt, "Copy to C:\\temp now", {});
  auto note = db().library_add(there, "Paths", "files live in C:\\temp and snake_case", "", "bob");
  // Would match "snake_case" if the underscore stood for any character.
  db().library_add(here, "Under", "snakeXcase", "", "bob");

  // The spaces around the query are trimmed before matching. The session belongs to no
  // conversation, so the project in the result is null.
  auto found = db().search_all("  100%  ", 30);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Json{{"kind", "message"},
                            {"id", hit1.id},
                            {"agent_id", ada},
                            {"session_id", session},
                            {"project_id", nullptr},
                            {"text", "we are 100% sure"},
                            {"at", hit1.created_at}}));

  found = db().search_all("C:\\temp", 30);
  // Messages come ahead of notes in the combined list, and the search takes in both settlements.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["id"], hit2.id);
  EXPECT_EQ(found[1], (Json{{"kind", "note"},
                            {"id", note},
                            {"tolvet_id", there},
                            {"title", "Paths"},
                            {"text", "files live in C:\\temp and snake_case"},
                            {"at", db().library_get(note)->created_at}}));

  found = db().search_all("snake_case", 30);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["title"], "Paths");

  // ASCII case is ignored; tags are not searched.
  EXPECT_EQ(db().search_all("PATHS", 30).size(), 1u);
}

TEST_F(LibraryTest, SearchAllLimitsEachHalfAndNamesTheProject) {
  auto ada = db().create_agent(here, "ada", "scribe", "", "rehearsal", {}, false);
  auto session = db().current_session(ada);
  // Ties the session to project 7, which the search then reports for the messages found in that
  // session.
  db().run("INSERT INTO conversations(project_id, agent_id, session_id, created_at) VALUES(7, ?, ?, 'x')", ada, session);
  for (int i = 0; i < 4; ++i) db().add_message(session, ada, "user", "human", std::nullopt, "wheat " + std::to_string(i), {});
  for (int i = 0; i < 4; ++i) db().library_add(here, "wheat " + std::to_string(i), "", "", "ada");
  auto found = db().search_all("wheat", 2);
  // The limit of 2 applies to messages and notes separately, so four results come back, the newest
  // first within each half.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0]["text"], "wheat 3");
  EXPECT_EQ(found[0]["project_id"], 7);
  EXPECT_EQ(found[1]["text"], "wheat 2");
  EXPECT_EQ(found[2]["title"], "wheat 3");
  EXPECT_EQ(found[3]["title"], "wheat 2");
}

// With the messages table gone, a search that reads it throws. An empty result for blank text thus
// shows that the search returned before its query, and the last line proves that the missing table
// does raise an error.
TEST(LibrarySearchAll, BlankQueryNeverReadsTheDatabase) {
  Db db = Db::open_memory();
  db.exec("DROP TABLE messages");
  EXPECT_TRUE(db.search_all("", 30).empty());
  EXPECT_TRUE(db.search_all(" \t\n ", 30).empty());
  EXPECT_THROW(db.search_all("x", 30), Error);
}

}  // namespace
}  // namespace tolvet
