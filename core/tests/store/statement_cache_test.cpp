// Statements kept by the connection for the next use of the same text: each use starts reset with
// no parameters bound, nested uses of one text stay independent, and statements outlive nothing.
#include "store/db.hpp"
#include "store_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvet {
namespace {

class StatementCacheTest : public testing::StoreTest {
 protected:
  StatementCacheTest() {
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 1; i <= 5; ++i) db.run("INSERT INTO t(id, v) VALUES(?, ?)", i, "v" + std::to_string(i));
  }
  // How many statements the connection holds prepared (in use or kept).
  int prepared() {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.raw(), nullptr); s; s = sqlite3_next_stmt(db.raw(), s)) ++n;
    return n;
  }
};

TEST_F(StatementCacheTest, ATextIsPreparedOnceAndStartsClean) {
  const char* sql = "SELECT v FROM t WHERE id=?";
  const int before = prepared();
  {
    auto s = db.prepare(sql);
    s.bind(1, 2);
    ASSERT_TRUE(s.step());  // left in the middle of its rows
    EXPECT_EQ(s.text(0), "v2");
  }
  for (int i = 0; i < 3; ++i) {
    auto s = db.prepare(sql);
    // Nothing bound: the parameter is NULL, so no row matches, as with a fresh statement.
    EXPECT_FALSE(s.step());
  }
  EXPECT_EQ(db.one<std::string>(sql, 4), std::optional<std::string>("v4"));
  EXPECT_EQ(db.one<std::string>(sql, 5), std::optional<std::string>("v5"));
  EXPECT_EQ(prepared(), before + 1);
  // The kept statement holds no read open: another connection can write and we see it.
  {
    Db other = Db::open(root() / "tolvet.sqlite");
    other.run("UPDATE t SET v='changed' WHERE id=4");
  }
  EXPECT_EQ(db.one<std::string>(sql, 4), std::optional<std::string>("changed"));
}

TEST_F(StatementCacheTest, NestedUsesOfOneTextAreIndependent) {
  const char* sql = "SELECT id FROM t WHERE id>=? ORDER BY id";
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  auto outer = db.prepare(sql);
  outer.bind(1, 4);
  while (outer.step()) {
    auto inner = db.prepare(sql);
    inner.bind(1, outer.int64(0));
    while (inner.step()) pairs.emplace_back(outer.int64(0), inner.int64(0));
  }
  const std::vector<std::pair<std::int64_t, std::int64_t>> want{{4, 4}, {4, 5}, {5, 5}};
  EXPECT_EQ(pairs, want);
}

TEST_F(StatementCacheTest, FailuresAndSchemaChangesLeaveTheTextUsable) {
  const char* insert = "INSERT INTO t(id, v) VALUES(?, ?)";
  EXPECT_THROW(db.run(insert, 1, "again"), Error);  // the id is taken
  db.run(insert, 6, "v6");
  EXPECT_EQ(db.one<std::int64_t>("SELECT count(*) FROM t"), std::optional<std::int64_t>(6));
  // A kept statement follows a change of the table it reads.
  const char* all = "SELECT * FROM t WHERE id=1";
  {
    auto s = db.prepare(all);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columns(), 2);
  }
  db.exec("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'w'");
  auto s = db.prepare(all);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.columns(), 3);
  EXPECT_EQ(s.text(2), "w");
  // A rolled-back savepoint with kept statements inside leaves the data as it was.
  {
    Tx tx(db);
    db.run(insert, 7, "v7");
    EXPECT_EQ(db.one<std::int64_t>("SELECT count(*) FROM t"), std::optional<std::int64_t>(7));
  }
  EXPECT_EQ(db.one<std::int64_t>("SELECT count(*) FROM t"), std::optional<std::int64_t>(6));
}

TEST_F(StatementCacheTest, AStatementMayOutliveItsConnection) {
  auto own = std::make_unique<Db>(Db::open(root() / "other.sqlite"));
  own->run("CREATE TABLE u(x)");
  own->run("INSERT INTO u VALUES(1)");
  std::optional<Stmt> kept;
  kept.emplace(own->prepare("SELECT x FROM u"));
  ASSERT_TRUE(kept->step());
  EXPECT_EQ(kept->int64(0), 1);
  own.reset();   // the connection waits for its last statement
  kept.reset();  // and closes now; nothing is returned to a cache that is gone
  // A moved connection keeps its statements.
  Db moved = Db::open(root() / "other.sqlite");
  EXPECT_EQ(moved.one<std::int64_t>("SELECT x FROM u"), std::optional<std::int64_t>(1));
  Db target = std::move(moved);
  EXPECT_EQ(target.one<std::int64_t>("SELECT x FROM u"), std::optional<std::int64_t>(1));
  target = Db::open(root() / "other.sqlite");
  EXPECT_EQ(target.one<std::int64_t>("SELECT count(*) FROM u"), std::optional<std::int64_t>(1));
}

TEST_F(StatementCacheTest, ManyDifferentTextsStayBounded) {
  const int before = prepared();
  for (int i = 0; i < 3000; ++i) EXPECT_EQ(db.one<std::int64_t>("SELECT " + std::to_string(i)), i);
  // Past the bound, statements are prepared for one use and finalized after it.
  EXPECT_LE(prepared() - before, 1024);
  EXPECT_GE(prepared() - before, 1);
}

TEST_F(StatementCacheTest, SavepointsNestRollBackAndKeepTheirStatements) {
  auto values = [&] {
    std::vector<std::string> out;
    auto q = db.prepare("SELECT v FROM t WHERE id>5 ORDER BY id");
    while (q.step()) out.push_back(q.text(0));
    return out;
  };
  int after_first = 0;
  for (int round = 0; round < 20; ++round) {
    db.exec("DELETE FROM t WHERE id>5");
    {
      Tx outer(db);
      db.run("INSERT INTO t(id, v) VALUES(6, 'outer')");
      {
        Tx dropped(db);
        db.run("INSERT INTO t(id, v) VALUES(7, 'dropped')");
        {
          Tx deeper(db);
          db.run("INSERT INTO t(id, v) VALUES(8, 'deeper')");
          deeper.commit();  // into `dropped`, which rolls it back with its own row
        }
      }
      {
        Tx kept(db);
        db.run("INSERT INTO t(id, v) VALUES(9, 'kept')");
        {
          Tx failed(db);
          db.run("INSERT INTO t(id, v) VALUES(10, 'before the failure')");
          EXPECT_THROW(db.run("INSERT INTO t(id, v) VALUES(6, 'taken')"), Error);
          failed.keep_written();
        }
        kept.commit();
      }
      {
        Tx never(db);
        db.run("INSERT INTO t(id, v) VALUES(11, 'never')");
      }
      outer.commit();
    }
    ASSERT_EQ(values(), (std::vector<std::string>{"outer", "kept", "before the failure"})) << round;
    // Another connection sees what was committed: no savepoint is left open.
    {
      Db other = Db::open(root() / "tolvet.sqlite");
      EXPECT_EQ(other.one<std::int64_t>("SELECT count(*) FROM t WHERE id>5"), std::optional<std::int64_t>(3));
    }
    EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
    // The savepoint statements of every depth are kept from the first round on.
    if (round == 0) after_first = prepared();
    EXPECT_EQ(prepared(), after_first) << round;
  }
}

}  // namespace
}  // namespace tolvet
