// The daily copy start-up makes on a thread of its own, from a connection of its own, while the
// engine's connection goes on writing.
#include "engine/engine.hpp"
#include "engine_home.hpp"
#include "store/db.hpp"
#include "store/time.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

class DailyCopyTest : public EngineHomeTest {
 protected:
  fs::path copy() const { return home() / "backups" / ("daily-" + db::today() + ".sqlite"); }

  // Writes `n` messages to the Mayor's session, each committed on its own.
  void write_messages(Tolvet& t, int n, const std::string& tag) {
    const std::int64_t town = t.current_tolvet();
    const std::int64_t mayor = t.db()->mayor(town).id;
    for (int i = 0; i < n; ++i) {
      auto db = t.db();
      const std::string text = tag + " " + std::to_string(i);
      db->add_message(db->current_session(mayor), mayor, "user", "human", std::nullopt, text, {Block::Text{text}});
    }
  }
};

std::int64_t count_in(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

std::string integrity(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

TEST_F(DailyCopyTest, TakenWhileTheEngineWrites) {
  // A village with history, and no copy of today yet.
  write_messages(engine(), 2000, "before");
  engine().wait_for_daily_copy();
  shut_down();
  fs::remove(copy());
  ASSERT_FALSE(fs::exists(copy()));

  Tolvet& t = engine();
  // Writes go on while the copy is read; none waits for it.
  write_messages(t, 300, "during");
  t.wait_for_daily_copy();
  write_messages(t, 10, "after");

  ASSERT_TRUE(fs::exists(copy()));
  EXPECT_EQ(integrity(copy()), "ok");
  // A consistent snapshot: everything from before the start, and a whole prefix of what came during.
  const std::int64_t before = count_in(copy(), "SELECT count(*) FROM messages WHERE text LIKE 'before %'");
  const std::int64_t during = count_in(copy(), "SELECT count(*) FROM messages WHERE text LIKE 'during %'");
  EXPECT_EQ(before, 2000);
  EXPECT_GE(during, 0);
  EXPECT_LE(during, 300);
  if (during > 0) {
    EXPECT_EQ(count_in(copy(), "SELECT count(*) FROM messages WHERE text = 'during " + std::to_string(during - 1) + "'"),
              1);
  }
  EXPECT_EQ(count_in(copy(), "SELECT count(*) FROM messages WHERE text LIKE 'after %'"), 0);
  // The copy is private, and no part file is left.
  EXPECT_EQ(file_mode(copy()), 0600u);
  for (const auto& e : fs::directory_iterator(home() / "backups"))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();

  // The live village kept every write, also across a restart.
  EXPECT_EQ(*t.db()->one<std::int64_t>("SELECT count(*) FROM messages"), 2310);
  shut_down();
  EXPECT_EQ(*engine().db()->one<std::int64_t>("SELECT count(*) FROM messages"), 2310);
}

TEST_F(DailyCopyTest, ALaterStartKeepsTheDaysCopy) {
  Tolvet& t = engine();
  t.wait_for_daily_copy();
  ASSERT_TRUE(fs::exists(copy()));
  const auto made = fs::last_write_time(copy());
  const std::string bytes = read_file(copy());
  write_messages(t, 5, "later");
  shut_down();
  engine().wait_for_daily_copy();
  EXPECT_EQ(fs::last_write_time(copy()), made);
  EXPECT_EQ(read_file(copy()), bytes);
}

TEST_F(DailyCopyTest, AFailedCopyIsReportedAndTheEngineRuns) {
  // "backups" is a file: the copy cannot be made, and says so on standard error.
  write_file(home() / "backups", "in the way");
  ::testing::internal::CaptureStderr();
  Tolvet& t = engine();
  t.wait_for_daily_copy();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("daily backup not made: "), std::string::npos) << printed;
  write_messages(t, 1, "still");
  EXPECT_EQ(*t.db()->one<std::int64_t>("SELECT count(*) FROM messages WHERE text='still 0'"), 1);
}

}  // namespace
