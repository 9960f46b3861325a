// Reads grouped in one read transaction: one state of the file for all of them, and the connection
// back outside any transaction afterwards, whatever happened inside.
#include "store/read_group.hpp"
#include "store_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace tolvet {
namespace {

class ReadGroupTest : public testing::StoreTest {
 protected:
  ReadGroupTest() { db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)"); }
  std::int64_t count(Db& on) { return on.one<std::int64_t>("SELECT count(*) FROM t").value_or(-1); }
  std::int64_t version() { return db.one<std::int64_t>("PRAGMA data_version").value_or(-1); }
};

TEST_F(ReadGroupTest, ReadsSeeOneStateAndTheNextOnesSeeLaterWrites) {
  Db other = Db::open(root() / "tolvet.sqlite");
  other.run("INSERT INTO t(v) VALUES(1)");
  std::int64_t before_version = 0;
  {
    db::ReadGroup reads(db);
    EXPECT_FALSE(sqlite3_get_autocommit(db.raw()));
    EXPECT_EQ(count(db), 1);
    before_version = version();
    // Another connection writes (and its write is committed) while the group reads.
    other.run("INSERT INTO t(v) VALUES(2)");
    EXPECT_EQ(count(other), 2);
    EXPECT_EQ(count(db), 1);
    EXPECT_EQ(version(), before_version);
  }
  EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
  EXPECT_EQ(count(db), 2);
  EXPECT_NE(version(), before_version);
  // The group held no lock past its end: the other connection writes and checkpoints freely.
  other.run("INSERT INTO t(v) VALUES(3)");
  int log = -1, moved = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(other.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &moved), SQLITE_OK);
  EXPECT_EQ(count(db), 3);
}

TEST_F(ReadGroupTest, InsideATransactionItLeavesTheTransactionAlone) {
  {
    Tx tx(db);
    db.run("INSERT INTO t(v) VALUES(1)");
    {
      db::ReadGroup reads(db);
      EXPECT_EQ(count(db), 1);
    }
    // Still inside the savepoint: rolling it back takes the row away.
    EXPECT_FALSE(sqlite3_get_autocommit(db.raw()));
  }
  EXPECT_EQ(count(db), 0);
  {
    db::ReadGroup outer(db);
    {
      db::ReadGroup inner(db);
      EXPECT_EQ(count(db), 0);
    }
    EXPECT_FALSE(sqlite3_get_autocommit(db.raw()));
  }
  EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
}

TEST_F(ReadGroupTest, AFailureInsideEndsTheGroupAndLaterWritesCommitAlone) {
  Db other = Db::open(root() / "tolvet.sqlite");
  EXPECT_THROW(
      {
        db::ReadGroup reads(db);
        EXPECT_EQ(count(db), 0);
        db.one<std::int64_t>("SELECT nothing FROM nowhere");
      },
      Error);
  EXPECT_THROW(
      {
        db::ReadGroup reads(db);
        auto s = db.prepare("SELECT v FROM t");
        throw std::runtime_error("the caller failed");
      },
      std::runtime_error);
  EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
  db.run("INSERT INTO t(v) VALUES(1)");
  EXPECT_EQ(count(other), 1);
}

}  // namespace
}  // namespace tolvet
