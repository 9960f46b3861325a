/*
 * Checks the database layer on real files: creating the schema, opening again, refusing a file
 * that is no database, saving copies, daily backups, nested transactions and file modes. Most
 * tests open a file in a temporary home folder, change it through Db and then look at the folder
 * or open the file again. Inner scopes matter, because they close one handle before the next step
 * looks at the file. Marks in the key-value table record which schema steps are done, and the last
 * test removes one to force an upgrade.
 */
#include "base/clock.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <set>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// Leaves out SQLite's own objects and the helper tables of library_fts. In LIKE an underscore
// stands for exactly one character, so the second pattern needs something after "library_fts" and
// the index table itself stays in the set.
std::set<std::string> names(Db& db, const char* type) {
  std::set<std::string> out;
  auto s = db.prepare(
      "SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'library_fts_%'");
  s.bind_all(type);
  while (s.step()) out.insert(s.text(0));
  return out;
}

// The fixed order makes two dumps comparable as plain text, whatever order the objects were
// created in.
std::string schema_text(Db& db) {
  std::string out;
  auto s = db.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (s.step()) out += s.text(0) + " " + s.text(1) + " " + s.text(2) + "\n";
  return out;
}

// Gives 0 for a missing column and also for a missing table, so a wrong name fails the check
// instead of throwing.
int column_count(Db& db, const char* table, const char* column) {
  return static_cast<int>(
      *db.one<std::int64_t>(std::string("SELECT COUNT(*) FROM pragma_table_info('") + table + "') WHERE name=?",
                            column));
}

}  // namespace

class DbTest : public HomeTest {
 protected:
  fs::path file() const { return root() / "tolvet.sqlite"; }
};

TEST_F(DbTest, NewFileHasTheWholeSchema) {
  Db db = Db::open(file());
  auto tables = names(db, "table");
  // 51 tables, the full-text index itself, and the three trigram indexes with their three tables each.
  EXPECT_EQ(tables.size(), 64u);
  // The count above notices that a table is extra or gone; these names help to tell which.
  for (const char* t : {"tolvets", "agents", "messages", "library_fts", "devices", "pair_codes", "plans", "turns",
                        "coin_awards", "grants", "construction", "terrain_zones", "alternatives", "attachments",
                        "queue", "context_shares", "trade_escrow", "trade_receipts", "trade_pending", "message_grams",
                        "note_grams", "inbox", "message_pieces", "piece_grams"})
    EXPECT_TRUE(tables.count(t)) << t;
  // Indexes and triggers are compared as whole sets, so adding or dropping one means changing
  // these lists too.
  EXPECT_EQ(names(db, "index"),
            (std::set<std::string>{"messages_session", "calls_day", "turns_task", "turns_credited", "placements_tolvet",
                                   "alternatives_at", "context_shares_to", "library_fingerprint",
                                   "library_unprinted", "turns_running", "tasks_running", "queue_running",
                                   "coin_awards_pending", "kv_road_last", "trade_pending_accept", "messages_large",
                                   "library_large", "inbox_origin", "message_pieces_message", "messages_large_time",
                                   "paused_work_origin", "sessions_agent"}));
  EXPECT_EQ(names(db, "trigger"),
            (std::set<std::string>{"library_ai", "library_ad", "message_grams_ai", "message_grams_ad",
                                   "message_grams_au", "note_grams_ai", "note_grams_ad", "note_grams_au",
                                   "message_pieces_ai", "message_pieces_ad", "message_pieces_au", "piece_grams_ai",
                                   "piece_grams_ad"}));

  // Added columns exist once each.
  for (auto [t, c] : {std::pair{"devices", "passkey_id"}, {"devices", "passkey_setup_until"}, {"pair_codes", "face_id"},
                      {"tolvets", "seed"}, {"agents", "merged"}, {"agents", "placed"}, {"turns", "cost_estimated"},
                      {"trade_escrow", "want"}, {"construction", "plan_id"}, {"attachments", "ocr"},
                      {"petitions", "turn_id"}})
    EXPECT_EQ(column_count(db, t, c), 1) << t << "." << c;

  // A new file starts with its marks already set, so the next open has no upgrade to do and makes
  // no copy in "backups".
  EXPECT_EQ(db.kv_get("growth_units"), "tends");
  EXPECT_EQ(db.kv_get("economy"), "v2");
  EXPECT_EQ(db.kv_get("work"), "work-v1");
  EXPECT_EQ(db.one<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.one<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_FALSE(fs::exists(root() / "backups"));
}

TEST_F(DbTest, SecondOpenChangesNothing) {
  std::string first;
  {
    Db db = Db::open(file());
    // With a row in it the file is no longer empty, so the second open must recognise the schema
    // by more than a lack of data.
    db.run("INSERT INTO tolvets(name, created_at) VALUES('Orvane', ?)", db::now());
    first = schema_text(db);
  }
  Db db = Db::open(file());
  EXPECT_EQ(schema_text(db), first);
  EXPECT_FALSE(fs::exists(root() / "backups"));
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(DbTest, ForeignKeysAndFullTextTriggers) {
  Db db = Db::open(file());
  // No settlement 99 exists. SQLite enforces foreign keys per connection, so this shows that the
  // opened handle has them switched on.
  EXPECT_THROW(db.run("INSERT INTO agents(tolvet_id, slug, role, prompt, model, tools, plot, created_at) "
                      "VALUES(99, 'x', 'r', 'p', 'm', '[]', 1, 'now')"),
               Error);
  db.run("INSERT INTO library(tolvet_id, title, body, tags, author, created_at) VALUES(1, 'Bread', "
         "'sourdough starter', 'food', 'mayor', 'now')");
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM library_fts WHERE library_fts MATCH 'sourdough'"), 1);
  db.run("DELETE FROM library");
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM library_fts WHERE library_fts MATCH 'sourdough'"), 0);
  // Asks the full-text module to verify its own index; an inconsistency makes the statement fail,
  // which a search for one word could miss.
  db.exec("INSERT INTO library_fts(library_fts) VALUES('integrity-check')");
}

TEST_F(DbTest, NotADatabaseIsRefusedAndKept) {
  std::string junk(8192, 'j');
  write_file(file(), junk);
  try {
    Db::open(file());
    FAIL() << "opened a file that is not a database";
  } catch (const Error& e) {
    EXPECT_TRUE(is_damaged_database(e)) << e.text();
    // SQLite may return an extended code, whose low byte holds the primary one.
    EXPECT_EQ(e.code() & 0xff, SQLITE_NOTADB);
  }
  EXPECT_EQ(read_file(file()), junk);
}

TEST_F(DbTest, SaveToReplacesOnlyWhenComplete) {
  Db db = Db::open(file());
  db.run("INSERT INTO tolvets(name, created_at) VALUES('Orvane', 'now')");
  fs::path target = root() / "copy.sqlite";
  write_file(target, "earlier");
  db.save_to(target);
  {
    Db copy = Db::open(target);
    EXPECT_EQ(copy.one<std::string>("SELECT name FROM tolvets"), "Orvane");
  }
  // Looked at after the copy is closed, since SQLite removes the log file when the last connection
  // ends.
  EXPECT_FALSE(fs::exists(root() / "copy.sqlite-wal"));

  // A copy that cannot be written keeps the earlier file.
  fs::path kept = root() / "kept.sqlite";
  write_file(kept, "earlier");
  // The copy is first written beside the target under this name, which includes the process id. A
  // folder with something in it blocks that path, so the write fails before the target is touched.
  // The test depends on the exact name.
  fs::path blocker = kept;
  blocker += ".part-" + std::to_string(::getpid());
  fs::create_directories(blocker / "inside");
  EXPECT_THROW(db.save_to(kept), Error);
  EXPECT_EQ(read_file(kept), "earlier");

  // A missing parent folder is an error; it is not created.
  EXPECT_THROW(db.save_to(root() / "missing" / "x.sqlite"), Error);
}

TEST_F(DbTest, DailyBackupOncePerDayAndPruned) {
  Db db = Db::open(file());
  fs::path backups = root() / "backups";
  fs::create_directories(backups);
  for (int d = 1; d <= 9; ++d) write_file(backups / ("daily-2025-01-0" + std::to_string(d) + ".sqlite"), "old");
  for (const char* other : {"before-work-v1-20250101-000000.sqlite", "damaged-20250101-000000.sqlite",
                            "daily-notes.txt"})
    write_file(backups / other, "keep");

  // Later than every dated name above, so the copy made now counts as the newest.
  clock::Override at(*db::parse_timestamp("2025-02-01T12:00:00Z"));
  auto made = db.daily_backup(file(), 7);
  ASSERT_TRUE(made.has_value());
  // Uses today() instead of a literal date, because the local day may differ from the UTC one.
  EXPECT_EQ(made->filename().string(), "daily-" + db::today() + ".sqlite");
  EXPECT_TRUE(fs::exists(*made));
  // Ten daily copies, seven kept: the three oldest go.
  for (int d = 1; d <= 3; ++d)
    EXPECT_FALSE(fs::exists(backups / ("daily-2025-01-0" + std::to_string(d) + ".sqlite"))) << d;
  for (int d = 4; d <= 9; ++d)
    EXPECT_TRUE(fs::exists(backups / ("daily-2025-01-0" + std::to_string(d) + ".sqlite"))) << d;
  // These are neither counted nor removed. "daily-notes.txt" shows that the prefix alone does not
  // make a file a daily copy.
  for (const char* other : {"before-work-v1-20250101-000000.sqlite", "damaged-20250101-000000.sqlite",
                            "daily-notes.txt"})
    EXPECT_TRUE(fs::exists(backups / other)) << other;

  // A second start on the same day writes nothing but still prunes.
  write_file(backups / "daily-2024-12-31.sqlite", "older");
  // Six January copies and today's make seven, so the added December file is the eighth and, being
  // the oldest, goes.
  EXPECT_FALSE(db.daily_backup(file(), 7).has_value());
  EXPECT_FALSE(fs::exists(backups / "daily-2024-12-31.sqlite"));
}

TEST_F(DbTest, MemoryDatabaseHasTheSchema) {
  Db db = Db::open_memory();
  EXPECT_EQ(names(db, "table").size(), 64u);
  EXPECT_EQ(db.kv_get("work"), "work-v1");
}

TEST_F(DbTest, TransactionsNestAndRollBack) {
  Db db = Db::open_memory();
  {
    Tx outer(db);
    db.kv_set("a", "1");
    {
      Tx inner(db);
      db.kv_set("b", "2");
    }  // dropped: rolled back
    // Dropping the inner transaction undoes its own write and leaves the outer one usable.
    EXPECT_FALSE(db.kv_get("b").has_value());
    {
      Tx inner(db);
      db.kv_set("c", "3");
      inner.commit();
    }
    // Committing an inner transaction is not final by itself; "c" reaches the database with this
    // commit.
    outer.commit();
  }
  EXPECT_EQ(db.kv_get("a"), "1");
  EXPECT_EQ(db.kv_get("c"), "3");
  {
    Tx t(db);
    db.kv_set("d", "4");
  }
  EXPECT_FALSE(db.kv_get("d").has_value());
}

TEST_F(DbTest, DatabaseFilesAndCopiesArePrivate) {
  Db db = Db::open(file());
  db.run("INSERT INTO tolvets(name, created_at) VALUES('Orvane', 'now')");
  // The log and shared-memory files exist while a connection is open, so they are checked before
  // db goes away. Mode 0600 lets the owner alone read and write.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = file();
    p += suffix;
    ASSERT_TRUE(fs::exists(p)) << suffix;
    EXPECT_EQ(file_mode(p), 0600u) << suffix;
  }
  db.save_to(root() / "saved.sqlite");
  EXPECT_EQ(file_mode(root() / "saved.sqlite"), 0600u);
  auto daily = db.daily_backup(file(), 7);
  ASSERT_TRUE(daily.has_value());
  EXPECT_EQ(file_mode(*daily), 0600u);
}

TEST_F(DbTest, AFailedPreMigrationCopyPassesTheFileSystemErrorUp) {
  {
    Db db = Db::open(file());
    db.run("INSERT INTO tolvets(name, created_at) VALUES('Orvane', 'now')");
    // Without this mark the next open sees an upgrade to do, and it must make a copy of the file
    // first.
    db.kv_del("work");
  }
  write_file(root() / "backups", "a file where the folder should be");
  // The same call is made here to learn the message and code this system gives, so the test need
  // not hard-code them. The error from Db::open must carry both unchanged.
  std::error_code why;
  fs::create_directories(root() / "backups", why);
  ASSERT_TRUE(why);
  try {
    Db::open(file());
    ADD_FAILURE() << "opened without its copy";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), why.message());
    EXPECT_EQ(e.code(), why.value());
  }
}
