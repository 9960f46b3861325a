/*
 * Checks how a damaged database file is replaced by the newest daily copy that passes its check.
 * The fixture makes sound and broken daily copies in a throwaway home and puts garbage where the
 * database belongs; the tests then call recover_damaged_db directly or open the engine, and look
 * at both the database and the backups folder. A successful recovery must keep the damaged file
 * among the backups, while a failed one must leave the home as it was found. Tests that predict
 * the damaged file's new name hold the clock still first, since that name carries a timestamp.
 */
#include "backup/backup.hpp"
#include "base/clock.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "temp_home.hpp"
#include "engine/engine.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// Has no SQLite header, so it cannot be opened as a database at all, unlike the copies from
// broken_daily().
const std::string kDamaged(8192, 'x');

class RecoverTest : public HomeTest {
 protected:
  // Only the path of the backups folder is set here. The folder itself appears with the first
  // daily(), so a test can start without one.
  RecoverTest() : paths(Paths::at(home())), backups(home() / "backups") {}

  // A sound daily copy holding one settlement of that name.
  void daily(const std::string& date, const std::string& village) {
    // The scratch database lies outside backups, so only the finished copy shows up in
    // backup_names().
    fs::path scratch = root() / (village + ".sqlite");
    fs::create_directories(backups);
    {
      Db db = Db::open(scratch);
      db.create_tolvet(village, 0, 0);
      db.save_to(backups / ("daily-" + date + ".sqlite"));
    }
    fs::remove(scratch);
  }

  // A copy with a good header whose pages are broken: it opens, but fails the check.
  void broken_daily(const std::string& date) {
    daily(date, "Broken");
    fs::path p = backups / ("daily-" + date + ".sqlite");
    std::string bytes = read_file(p);
    // The first 4096 bytes, header included, stay as they are. Each later byte becomes the low
    // byte of i * 7: 4096 gives 28672, which is 0, then come 7, 14 and so on.
    for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    write_file(p, bytes);
  }

  void damage_database(bool with_companions) {
    write_file(paths.database, kDamaged);
    if (with_companions) {
      // The suffix is joined to the native string because a companion is a sibling of the
      // database; the path operator / would name a child of it.
      write_file(paths.database.native() + "-wal", "old wal");
      write_file(paths.database.native() + "-shm", "old shm");
    }
  }

  std::vector<std::string> backup_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(backups)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order. Sorting allows comparison with written-out lists, and
    // set_difference requires it.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> villages() {
    Db db = Db::open(paths.database);
    std::vector<std::string> out;
    for (const auto& t : db.tolvets()) out.push_back(t.name);
    return out;
  }

  Paths paths;
  fs::path backups;
};

}  // namespace

TEST_F(RecoverTest, NewestSoundDailyCopyReplacesTheDamagedFile) {
  daily("2025-01-01", "One");
  daily("2025-01-02", "Two");
  // The newest copy is the broken one, so recovery has to step past 01-03 and then stop at 01-02
  // without going on to 01-01.
  broken_daily("2025-01-03");
  damage_database(true);
  clock::Override fixed(db::parse_timestamp("2025-01-04T10:00:00Z").value());
  std::string stamp = db::stamp();

  EXPECT_EQ(backup::recover_damaged_db(paths), "daily-2025-01-02.sqlite");
  EXPECT_EQ(villages(), std::vector<std::string>{"Two"});
  fs::path damaged = backups / ("damaged-" + stamp + ".sqlite");
  EXPECT_EQ(read_file(damaged), kDamaged);
  // The companions move along under the new name. An old "-wal" left beside the restored database
  // would belong to a different file.
  EXPECT_EQ(read_file(damaged.native() + "-wal"), "old wal");
  EXPECT_EQ(read_file(damaged.native() + "-shm"), "old shm");
  EXPECT_FALSE(fs::exists(paths.database.native() + ".recovering"));
  // The daily copies stay where they were.
  EXPECT_TRUE(fs::exists(backups / "daily-2025-01-01.sqlite"));
  EXPECT_TRUE(fs::exists(backups / "daily-2025-01-02.sqlite"));
  EXPECT_TRUE(fs::exists(backups / "daily-2025-01-03.sqlite"));
}

TEST_F(RecoverTest, DamagedFileAloneLeavesOneDamagedCopy) {
  daily("2025-01-01", "One");
  damage_database(false);
  auto before = backup_names();
  ASSERT_EQ(backup::recover_damaged_db(paths), "daily-2025-01-01.sqlite");
  auto after = backup_names();
  std::vector<std::string> added;
  // Leaves the names found only after the recovery. Without companions that must be a single file.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].starts_with("damaged-") && added[0].ends_with(".sqlite")) << added[0];
}

TEST_F(RecoverTest, NothingUsableChangesNothing) {
  damage_database(true);
  EXPECT_EQ(backup::recover_damaged_db(paths), std::nullopt);  // no "backups" at all
  // Looking for copies must not create the folder.
  EXPECT_FALSE(fs::exists(backups));
  broken_daily("2025-01-01");
  write_file(backups / "daily-2025-01-02.sqlite", "not a database");
  write_file(backups / "daily-2025-01-03.sqlite.bak", "");
  EXPECT_EQ(backup::recover_damaged_db(paths), std::nullopt);
  EXPECT_EQ(read_file(paths.database), kDamaged);
  EXPECT_EQ(read_file(paths.database.native() + "-wal"), "old wal");
  EXPECT_EQ(backup_names(),
            (std::vector<std::string>{"daily-2025-01-01.sqlite", "daily-2025-01-02.sqlite", "daily-2025-01-03.sqlite.bak"}));
}

TEST_F(RecoverTest, AFailedSwapPutsTheDamagedFileBack) {
  daily("2025-01-01", "One");
  damage_database(true);
  clock::Override fixed(db::parse_timestamp("2025-01-04T10:00:00Z").value());
  // Something in the way of the "-wal" companion's new name makes the swap fail halfway.
  fs::path blocked = backups / ("damaged-" + db::stamp() + ".sqlite-wal");
  // Writing a file inside makes the blocked name a folder that is not empty, which a file cannot
  // be renamed onto.
  write_file(blocked / "in-the-way", "");
  EXPECT_THROW(backup::recover_damaged_db(paths), Error);
  EXPECT_EQ(read_file(paths.database), kDamaged);
  EXPECT_EQ(read_file(paths.database.native() + "-wal"), "old wal");
  EXPECT_EQ(read_file(paths.database.native() + "-shm"), "old shm");
  // The main file must be gone from its new name, so it was moved back and not merely copied.
  EXPECT_FALSE(fs::exists(backups / ("damaged-" + db::stamp() + ".sqlite")));
  EXPECT_FALSE(fs::exists(paths.database.native() + ".recovering"));
}

TEST_F(RecoverTest, EngineRecoversAtStartAndSaysSoOnce) {
  daily("2025-01-01", "One");
  daily("2025-01-02", "Two");
  broken_daily("2025-01-03");
  damage_database(true);
  EngineOptions quiet;
  quiet.start_clock = false;
  ::testing::internal::CaptureStderr();
  Tolvet t = Tolvet::open(paths, quiet);
  std::string err = ::testing::internal::GetCapturedStderr();
  t.shutdown();
  const std::string line = "the database was damaged; restored from daily-2025-01-02.sqlite (the damaged copy is in backups/)\n";
  // The second search starts one character past the first hit, so a repeated line would be found.
  auto first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_EQ(t.db()->kv_get("recovered_from"), "daily-2025-01-02.sqlite");
  EXPECT_EQ(t.db()->tolvets().at(0).name, "Two");
}

TEST_F(RecoverTest, OpenErrorsThatAreNoDamageNeverRecover) {
  daily("2025-01-01", "One");
  fs::create_directories(paths.database);  // a folder where the database file should be
  EngineOptions quiet;
  quiet.start_clock = false;
  try {
    Tolvet::open(paths, quiet);
    ADD_FAILURE();
  } catch (const Error& e) {
    // An error classed as damage would let the start swap in the daily copy, although no damaged
    // file exists here.
    EXPECT_FALSE(is_damaged_database(e)) << e.text();
  }
  EXPECT_EQ(backup_names(), std::vector<std::string>{"daily-2025-01-01.sqlite"});
  EXPECT_TRUE(fs::is_directory(paths.database));
}
