/*
 * Puts SQLite files in an older, altered or half-migrated state, opens them with Db::open and
 * checks what the open did to the tables. Old files are built through the raw sqlite3 API, and
 * after an open that must fail they are also inspected that way, because another Db::open would
 * start migrating again. Schema steps are skipped while the stored schema_mark matches the file;
 * data steps run on a file with a current schema too. Each Db that prepares a state sits in its
 * own block, so it is closed before the open under test.
 */
#include "statement_log.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/work.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// A database as an older version left it: no added columns, no markers, old tree table, old
// building levels, old seed stock, old road marks and allow rules, sessions without conversations.
constexpr const char* kOldLayout = R"SQL(
CREATE TABLE tolvets (id INTEGER PRIMARY KEY, name TEXT NOT NULL, x REAL NOT NULL DEFAULT 0, z REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE agents (id INTEGER PRIMARY KEY, tolvet_id INTEGER NOT NULL REFERENCES tolvets(id), slug TEXT NOT NULL, role TEXT NOT NULL, prompt TEXT NOT NULL, model TEXT NOT NULL, temperature REAL, effort TEXT, tools TEXT NOT NULL, plot INTEGER NOT NULL, is_mayor INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, removed_at TEXT);
CREATE TABLE sessions (id INTEGER PRIMARY KEY, agent_id INTEGER NOT NULL REFERENCES agents(id), started_at TEXT NOT NULL, ended_at TEXT);
CREATE TABLE stock (tolvet_id INTEGER NOT NULL, resource TEXT NOT NULL, amount INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tolvet_id, resource));
CREATE TABLE buildings (tolvet_id INTEGER NOT NULL, kind TEXT NOT NULL, count INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tolvet_id, kind));
CREATE TABLE plantings (id INTEGER PRIMARY KEY, tolvet_id INTEGER NOT NULL, kind TEXT NOT NULL, growth INTEGER NOT NULL DEFAULT 0, planted_at TEXT NOT NULL);
CREATE TABLE trees (tolvet_id INTEGER NOT NULL, growth INTEGER NOT NULL, planted_at TEXT NOT NULL);
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE devices (id INTEGER PRIMARY KEY, name TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, last_seen TEXT, revoked_at TEXT, push_endpoint TEXT, push_p256dh TEXT, push_auth TEXT);
CREATE TABLE projects (id INTEGER PRIMARY KEY, tolvet_id INTEGER NOT NULL, name TEXT NOT NULL, instructions TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, archived_at TEXT);

INSERT INTO tolvets(id, name, created_at) VALUES (1, 'Orvane', '2024-01-01T00:00:00+00:00'), (2, 'Brisk', '2024-01-01T00:00:00+00:00');
INSERT INTO agents(id, tolvet_id, slug, role, prompt, model, tools, plot, is_mayor, created_at) VALUES
  (1, 1, 'mayor', 'Mayor', 'p', 'rehearsal', '[]', 0, 1, '2024-01-01T00:00:00+00:00'),
  (2, 2, 'mayor', 'Mayor', 'p', 'rehearsal', '[]', 0, 1, '2024-01-01T00:00:00+00:00');
INSERT INTO sessions(id, agent_id, started_at) VALUES (1, 1, '2024-02-01T10:00:00+00:00'), (2, 2, '2024-02-02T10:00:00+00:00');
INSERT INTO projects(id, tolvet_id, name, created_at) VALUES (7, 2, 'Existing', '2024-01-05T00:00:00+00:00');

-- Settlement 1: granary 2 and dock 5; settlement 2: orchard 1 and a kind outside the old economy.
INSERT INTO buildings VALUES (1, 'granary', 2), (1, 'dock', 5), (2, 'orchard', 1), (2, 'tower', 9);
-- Growth in old units: 19817/133 = 149, 19950/133 = 150; grain 8000 -> 60 (capped).
INSERT INTO plantings(tolvet_id, kind, growth, planted_at) VALUES (1, 'grain', 8000, 'then'), (1, 'meadow', 266, 'then');
INSERT INTO trees VALUES (1, 19817, 'then'), (2, 19950, 'then');
INSERT INTO stock VALUES (1, 'seed_tree', 7), (1, 'lumber', 1), (2, 'seed', 5), (2, 'stone', 3);
INSERT INTO kv VALUES ('road_last:3:9', 'abc'), ('road_last:x:9', 'zzz'), ('road_last:+4:-5', 'def'),
  ('road_last:1:2:3', 'ghi'), ('always_allow:shell', 'ls'), ('current_tolvet', '1');
)SQL";

// Writes kOldLayout to the file and then runs the extra SQL, so a trigger passed there fires only
// on later statements, not on the layout's own inserts. The function must return void for the
// ASSERT macros, and a failed one leaves only this function: the calling test goes on.
void make_old(const fs::path& file, const char* extra = "") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kOldLayout, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_exec(db, extra, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Comparing the whole map, as most callers do, catches a leftover resource as well as a wrong
// amount. A settlement without stock gives an empty map.
std::map<std::string, std::int64_t> stock(Db& db, int tolvet) {
  std::map<std::string, std::int64_t> out;
  auto s = db.prepare("SELECT resource, amount FROM stock WHERE tolvet_id=?");
  s.bind_all(tolvet);
  while (s.step()) out[s.text(0)] = s.int64(1);
  return out;
}

// The folder does not exist until a copy is made, and directory_iterator would throw on a missing
// one, so that case returns early with no copies.
std::vector<fs::path> copies(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("before-work-v1-")) out.push_back(e.path());
  return out;
}

}  // namespace

class MigrateTest : public HomeTest {
 protected:
  // Only names the path. The file comes into being with make_old or with the first Db::open.
  fs::path file() const { return root() / "tolvet.sqlite"; }
};

TEST_F(MigrateTest, OldLayoutIsCopiedThenMigrated) {
  make_old(file());
  {
    Db db = Db::open(file());

    // Economy refund, settlement 1: granary 2 refunds lumber 3*(1+2) and stone 2*(1+2); dock 5 is
    // capped at 3 and refunds lumber 6*(1+2+3); the tree at growth 149 gives 1 lumber; 7 tree seeds
    // give 7 lumber; the lumber already there stays.
    EXPECT_EQ(stock(db, 1), (std::map<std::string, std::int64_t>{{"lumber", 1 + 9 + 36 + 1 + 7}, {"stone", 6}}));
    // Settlement 2: orchard 1 refunds lumber 2 + 2 (its tree seeds come back as lumber); the tree at
    // growth 150 gives 3; the old "seed" stock became tree seeds and then lumber.
    EXPECT_EQ(stock(db, 2), (std::map<std::string, std::int64_t>{{"lumber", 4 + 3 + 5}, {"stone", 3}}));
    // Granary, dock and orchard are gone after the refund; the tower row alone stays, with its
    // count of 9 untouched by the cap of 3.
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM buildings"), 1);
    EXPECT_EQ(db.one<std::int64_t>("SELECT count FROM buildings WHERE kind='tower'"), 9);
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name='trees'"), 0);
    // The rows of the old table pass through plantings as kind 'tree' before the refund turns them
    // into lumber, so neither place may still hold one.
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM plantings WHERE kind='tree'"), 0);
    EXPECT_EQ(db.one<std::int64_t>("SELECT growth FROM plantings WHERE kind='grain'"), 60);
    EXPECT_EQ(db.one<std::int64_t>("SELECT growth FROM plantings WHERE kind='meadow'"), 2);

    // Road marks become prints; unparsable keys just go.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> prints;
    // Sorting by print fixes the row order for the comparison below.
    auto s = db.prepare("SELECT from_id, to_id, print FROM road_prints ORDER BY print");
    while (s.step()) prints.emplace_back(s.int64(0), s.int64(1), s.text(2));
    // The key with "+4:-5" is read as the numbers 4 and -5, so signs are accepted, while "x:9" and
    // "1:2:3" leave no row.
    EXPECT_EQ(prints, (decltype(prints){{3, 9, "abc"}, {4, -5, "def"}}));
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key LIKE 'road_last:%' OR key LIKE 'always_allow:%'"),
              0);
    // The clean-up goes by key prefix, so other kv entries must survive it.
    EXPECT_EQ(db.kv_get("current_tolvet"), "1");

    // Only the settlement without a project gets 'General'; each session gets a conversation in its
    // settlement's lowest project, created at the session's start.
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM projects"), 2);
    EXPECT_EQ(db.one<std::string>("SELECT name FROM projects WHERE tolvet_id=1"), "General");
    // Session 2 leads to agent 2, that agent to settlement 2, and there project 7 is the only one.
    EXPECT_EQ(db.one<std::int64_t>("SELECT project_id FROM conversations WHERE session_id=2"), 7);
    EXPECT_EQ(db.one<std::string>("SELECT created_at FROM conversations WHERE session_id=1"),
              "2024-02-01T10:00:00+00:00");
    // The old devices table has no such column, so finding it once shows that the open added it.
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name='passkey_id'"), 1);
    for (const char* marker : {"growth_units", "economy", "work"}) EXPECT_TRUE(db.kv_get(marker)) << marker;
  }

  // Exactly one copy, holding the file as the older version left it.
  auto made = copies(root() / "backups");
  ASSERT_EQ(made.size(), 1u);
  {
    sqlite3* raw = nullptr;
    // Opened raw and read-only: going through Db::open would migrate the copy and destroy the
    // evidence.
    ASSERT_EQ(sqlite3_open_v2(made[0].c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM buildings", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // All four building rows are present, so the copy was taken before the refund deleted three of
    // them.
    EXPECT_EQ(sqlite3_column_int(st, 0), 4);
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }

  // The next open makes no copy and changes nothing.
  Db again = Db::open(file());
  EXPECT_EQ(copies(root() / "backups").size(), 1u);
  // 54 is the sum from the first open, 1 + 9 + 36 + 1 + 7, so nothing was paid twice.
  EXPECT_EQ(stock(again, 1).at("lumber"), 54);
}

TEST_F(MigrateTest, FailedCopyFailsTheOpenAndLeavesTheFile) {
  make_old(file());
  // A plain file holding the folder's name makes it impossible to create the folder, so the copy
  // fails.
  write_file(root() / "backups", "a file where the folder should be");
  try {
    Db::open(file());
    FAIL() << "opened without its copy";
  } catch (const Error& e) {
    // A file-system failure is never mistaken for a damaged database.
    EXPECT_FALSE(is_damaged_database(e)) << e.text();
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Neither marker may exist: had one been written, the next open would take that step as done and
  // never catch up.
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM kv WHERE key IN ('work','economy')", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM buildings", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The four old buildings are still there, so the copy has to succeed before the refund starts.
  EXPECT_EQ(sqlite3_column_int(st, 0), 4);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST_F(MigrateTest, FailedRefundLeavesEverythingAsItWas) {
  // A trigger makes the last statement of the refund fail.
  make_old(file(),
           "CREATE TRIGGER boom BEFORE INSERT ON kv WHEN new.key='economy' BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  try {
    Db::open(file());
    FAIL() << "the refund did not fail";
  } catch (const Error& e) {
    // The exact message proves that the trigger stopped the open and not some earlier error.
    EXPECT_EQ(e.message(), "boom");
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
  // Returns the first column of the first row, or -1 when the query gives no row or does not
  // compile. No check below expects -1, so a broken query cannot pass as a count of 0. Finalizing
  // a null statement does nothing.
  auto count = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  // The refund had deleted buildings before its last statement failed; all four are back because
  // its changes are undone together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM buildings"), 4);
  // The two trees already sit in plantings, so the move out of the old table is a separate step
  // that stays done when the refund is undone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM plantings WHERE kind='tree'"), 2);
  EXPECT_EQ(count("SELECT amount FROM stock WHERE tolvet_id=1 AND resource='seed_tree'"), 7);
  // Only settlement 1 had lumber in the old file. A half-kept refund would also have left a lumber
  // row for settlement 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock WHERE resource='lumber'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key='economy'"), 0);
  sqlite3_close(raw);
}

TEST_F(MigrateTest, SeedRenameNeverBlocksStartUp) {
  {
    Db db = Db::open(file());
    db.run("INSERT INTO tolvets(id, name, created_at) VALUES(1, 'Orvane', 'now')");
    // Both the old name and the new one are in stock for the same settlement. Stock is kept per
    // settlement and resource, so the rename has to merge the rows: 3 + 4 = 7.
    db.run("INSERT INTO stock VALUES(1, 'seed', 3), (1, 'seed_tree', 4), (1, 'lumber', 2)");
  }
  // The second round finds no 'seed' row left and must still read 7. Lumber stays at 2 in both,
  // because the first open already recorded the economy step and tree seeds are no longer turned
  // into lumber.
  for (int i = 0; i < 2; ++i) {
    Db db = Db::open(file());
    EXPECT_EQ(stock(db, 1), (std::map<std::string, std::int64_t>{{"lumber", 2}, {"seed_tree", 7}}));
  }
}

TEST_F(MigrateTest, BuildingCapAppliesOnEveryOpen) {
  {
    Db db = Db::open(file());
    // Rows written after the economy step was recorded, so only a step that repeats at each open
    // can bring the barn from 5 to 3. The tower is not a kind the cap covers and keeps its 5.
    db.run("INSERT INTO buildings VALUES(1, 'barn', 5), (1, 'tower', 5)");
  }
  Db db = Db::open(file());
  EXPECT_EQ(db.one<std::int64_t>("SELECT count FROM buildings WHERE kind='barn'"), 3);
  EXPECT_EQ(db.one<std::int64_t>("SELECT count FROM buildings WHERE kind='tower'"), 5);
}

TEST_F(MigrateTest, TheRepeatRuleIndexOfEveryTurnMakesWayForTheCreditedOnes) {
  {
    Db db = Db::open(file());
    // Puts the file back to the earlier state by hand: the new index missing and the earlier one,
    // which covered turns of any status, in its place.
    db.exec("DROP INDEX turns_credited; CREATE INDEX turns_repeat ON turns(agent_id, ask_hash, answer_hash)");
  }
  Db db = Db::open(file());
  EXPECT_EQ(db.one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name='turns_repeat'"), 0);
  // Compares the text SQLite keeps for the index, which leaves out IF NOT EXISTS but keeps the
  // rest as written. Even a change of spacing in the schema's statement breaks this check.
  EXPECT_EQ(db.one<std::string>("SELECT sql FROM sqlite_master WHERE name='turns_credited'"),
            "CREATE INDEX turns_credited ON turns(agent_id, ask_hash, answer_hash, finished_at) "
            "WHERE status='done' AND credited>0");
  // The settling turn's lookup uses it.
  std::string plan;
  // The index is partial, so SQLite can use it only when the query itself demands status='done'
  // and credited>0; without either term the plan falls back to something else. The statement is
  // only explained, so its parameters can stay unbound, and column 3 of each row holds the
  // readable plan.
  auto s = db.prepare(
      "EXPLAIN QUERY PLAN SELECT EXISTS(SELECT 1 FROM turns WHERE agent_id=? AND id<>? AND status='done' AND "
      "credited>0 AND ask_hash=? AND answer_hash=? AND finished_at >= ?)");
  while (s.step()) plan += s.text(3) + "\n";
  // The three equalities come first and the time range last, matching the column order of the
  // index. SQLite prints the >= bound as ">?". All four terms must be listed, or the lookup would
  // walk more rows than it needs.
  EXPECT_NE(plan.find("USING INDEX turns_credited (agent_id=? AND ask_hash=? AND answer_hash=? AND finished_at>?)"),
            std::string::npos)
      << plan;
}

namespace {

// Every table, index and trigger of the file, as SQLite keeps them.
std::vector<std::string> schema_of(Db& db) {
  std::vector<std::string> out;
  // Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY have a NULL sql, and joining NULL
  // would make the whole line NULL, hence the COALESCE. Ordering by name makes two equal schemas
  // compare equal whatever order they were created in.
  auto s = db.prepare("SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  while (s.step()) out.push_back(s.text(0));
  return out;
}

bool has_prefix(const std::vector<std::string>& texts, std::string_view prefix) {
  for (const auto& t : texts)
    if (std::string_view(t).find(prefix) != std::string_view::npos) return true;
  return false;
}

// The statements a connection runs for its own settings, whatever the file holds.
// (The foreign-key switch counts as a read.)
const std::vector<std::string> kConnectionOnly = {"PRAGMA journal_mode=WAL;"};

}  // namespace

TEST_F(MigrateTest, StoreOpenedTwiceOnlyReadsTheSecondTime) {
  std::vector<std::string> made;
  {
    // The log comes before the open, so that the statements of the open itself are in it.
    StatementLog log;
    Db db = Db::open(file());
    made = schema_of(db);
    // Shows that the log does catch schema statements; otherwise their absence in the loop below
    // would prove nothing.
    EXPECT_TRUE(has_prefix(log.texts(), "CREATE TABLE IF NOT EXISTS tolvets"));
  }
  // Two more opens, so that a change left behind by the second would show up in the third.
  for (int open = 0; open < 2; ++open) {
    StatementLog log;
    Db db = Db::open(file());
    // The whole list is compared, so a single further write, even one that changes no row, fails
    // the test.
    EXPECT_EQ(log.writes(), kConnectionOnly) << "open " << open;
    // No schema statement runs at all, not even one that would find everything in place.
    EXPECT_FALSE(has_prefix(log.texts(), "CREATE ")) << "open " << open;
    // This is the lookup for missing columns. It only reads, so the check on writes would not
    // notice it.
    EXPECT_FALSE(has_prefix(log.texts(), "pragma_table_info")) << "open " << open;
    EXPECT_EQ(schema_of(db), made);
  }
}

TEST_F(MigrateTest, SchemaChangedByAnyoneIsBroughtBackAtTheNextOpen) {
  std::vector<std::string> made;
  {
    Db db = Db::open(file());
    made = schema_of(db);
  }
  // Through another connection, as another program or an older version of this one would.
  sqlite3* raw = nullptr;
  // A change of schema from any connection raises the schema cookie SQLite keeps in the file. The
  // mark holds the cookie of the last open, so the two no longer agree and the steps run again.
  ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
  // One index, one table and one column, since each kind is restored by a different sort of step.
  ASSERT_EQ(sqlite3_exec(raw,
                         "DROP INDEX turns_running; DROP TABLE context_shares; ALTER TABLE attachments DROP COLUMN ocr;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  {
    Db db = Db::open(file());
    // The stored SQL text is part of the comparison, so the column must return in the same place
    // of the table's definition as in a new file.
    EXPECT_EQ(schema_of(db), made);
  }
  // Then the file is as this program left it again.
  StatementLog log;
  Db db = Db::open(file());
  EXPECT_EQ(log.writes(), kConnectionOnly);
}

TEST_F(MigrateTest, PausedWorkOfAnOlderFileGetsItsSizesOnce) {
  {
    Db db = Db::open(file());
    db.pause_work(1, std::nullopt, "human", "four", {}, false, "boot");
    // Three characters but five bytes in UTF-8, which tells a count of bytes from a count of
    // characters.
    db.pause_work(1, std::nullopt, "human", "\u00e9t\u00e9", {}, false, "boot");
  }
  // An older version kept no size with its paused work.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
  // SQLite refuses to drop a column that an index still uses, so the index goes first.
  ASSERT_EQ(sqlite3_exec(raw, "DROP INDEX paused_work_origin; ALTER TABLE paused_work DROP COLUMN bytes;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  Db db = Db::open(file());
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM paused_work WHERE bytes IS NULL"), 0);
  // "four" has 4 bytes and the accented word 5, so the sum is 9; counting characters would give 7.
  EXPECT_EQ(db.paused_bytes_from("human"), 4 + 5);
}

TEST_F(MigrateTest, MarkOfAnotherSchemaRunsEveryStepAndIsReplaced) {
  std::vector<std::string> made;
  {
    Db db = Db::open(file());
    made = schema_of(db);
    // The same cookie with another program's print; a mark without its cookie; none at all.
    auto cookie = db.one<std::int64_t>("PRAGMA schema_version").value();
    // Writing a kv row does not alter the schema, so the cookie stored here is still the right one
    // at the next open and only the print differs.
    db.kv_set("schema_mark", "0123456789abcdef:" + std::to_string(cookie));
  }
  for (const char* mark : {"0123456789abcdef:", "", "none"}) {
    // The first case was prepared above. The other two need an open of their own, which leaves a
    // valid mark that is then spoiled or deleted. The "" case stores this program's own print with
    // nothing after the colon, not an empty value.
    if (std::string_view(mark) != "0123456789abcdef:") {
      Db db = Db::open(file());
      if (std::string_view(mark) == "none")
        db.kv_del("schema_mark");
      else
        db.kv_set("schema_mark", db::schema_print() + ":");
    }
    StatementLog log;
    Db db = Db::open(file());
    // These three stand for the kinds of step: making tables, making indexes and looking for
    // missing columns.
    EXPECT_TRUE(has_prefix(log.texts(), "CREATE TABLE IF NOT EXISTS tolvets")) << mark;
    EXPECT_TRUE(has_prefix(log.texts(), "CREATE INDEX IF NOT EXISTS kv_road_last")) << mark;
    EXPECT_TRUE(has_prefix(log.texts(), "pragma_table_info('library')")) << mark;
    EXPECT_EQ(schema_of(db), made) << mark;
    // Read after the open, because the mark has to carry the cookie as it is once the steps are
    // done. An outdated one would make the next open run them all again.
    auto cookie = db.one<std::int64_t>("PRAGMA schema_version").value();
    EXPECT_EQ(db.kv_get("schema_mark"), db::schema_print() + ":" + std::to_string(cookie)) << mark;
  }
}

TEST_F(MigrateTest, DataStepsStillRunOnAFileWhoseSchemaIsCurrent) {
  {
    // Only rows are inserted here, which leaves the schema cookie alone, so the next open sees a
    // matching mark and skips the schema steps.
    Db db = Db::open(file());
    db.run("INSERT INTO tolvets(id, name, created_at) VALUES(1, 'Orvane', 'now')");
    db.run("INSERT INTO stock VALUES(1, 'seed', 3), (1, 'lumber', 2)");
    db.run("INSERT INTO buildings VALUES(1, 'dock', 7)");
    db.run("INSERT INTO kv(key, value) VALUES('road_last:5:6', 'p')");
    db.run("INSERT INTO library(tolvet_id, title, body, tags, author, created_at) VALUES(1, 'T', 'B', '', 'a', 'now')");
  }
  Db db = Db::open(file());
  // Lumber stays at 2 although the dock falls from 7 to 3: the repeated cap pays nothing back,
  // unlike the one-time refund.
  EXPECT_EQ(stock(db, 1), (std::map<std::string, std::int64_t>{{"lumber", 2}, {"seed_tree", 3}}));
  EXPECT_EQ(db.one<std::int64_t>("SELECT count FROM buildings WHERE kind='dock'"), 3);
  EXPECT_EQ(db.one<std::string>("SELECT print FROM road_prints WHERE from_id=5 AND to_id=6"), "p");
  EXPECT_EQ(db.kv_get("road_last:5:6"), std::nullopt);
  // The note was inserted without a fingerprint, and the open filled it in with the value
  // work::note_fingerprint gives for the same title and body.
  EXPECT_EQ(db.one<std::string>("SELECT fingerprint FROM library WHERE title='T'"), work::note_fingerprint("T", "B"));
}

TEST_F(MigrateTest, FailedStepsLeaveNoMark) {
  make_old(file(),
           "CREATE TRIGGER boom BEFORE INSERT ON kv WHEN new.key='economy' BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  EXPECT_THROW(Db::open(file()), Error);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
  // The trigger lives in the file, so it has to go or the next open would fail in the same way.
  ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER boom", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM kv WHERE key='schema_mark'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // A mark written before the failure would let the next open skip schema steps on a half-migrated
  // file.
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
  // The next open runs every step and finishes the migration (making its copy again).
  fs::remove_all(root() / "backups");
  Db db = Db::open(file());
  EXPECT_EQ(db.kv_get("economy"), "v2");
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name='trees'"), 0);
}
