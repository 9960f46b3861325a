// The store after a full disk: whichever way a write met it, the connection leaves the failed
// transaction, and later writes reach the file as soon as there is room again, with no new connection.
#include "full_disk.hpp"
#include "temp_home.hpp"

#include "store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// What another connection reads of the file: only what was committed.
std::optional<std::string> committed(const std::filesystem::path& file, std::string_view key) {
  Db reader = Db::open_reader(file);
  return reader.one<std::string>("SELECT value FROM kv WHERE key=?", key);
}

class FullDiskTest : public HomeTest {
 protected:
  FullDisk disk;
  std::filesystem::path file = root() / "tolvet.sqlite";
  Db db = Db::open(file);
};

TEST_F(FullDiskTest, WritesReachTheFileAgainOnceThereIsRoom) {
  struct Case {
    const char* name;
    std::function<void(Db&)> write;  // meets the full disk
  };
  const Case cases[] = {
      {"a plain statement", [](Db& db) { db.kv_set("lost", "x"); }},
      {"a transaction committed",
       [](Db& db) {
         Tx tx(db);
         db.kv_set("lost", "x");
         tx.commit();
       }},
      {"writes grouped to share a commit, kept after a failed step",
       [](Db& db) {
         Tx tx(db);
         db.kv_set("lost", "x");
         tx.keep_written();
       }},
      {"nested groups kept",
       [](Db& db) {
         Tx outer(db);
         {
           Tx inner(db);
           db.kv_set("lost", "x");
           inner.keep_written();
         }
         outer.keep_written();
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "after " + std::to_string(++n);
    disk.set_full(true);
    const int refused = disk.refused();
    try {
      c.write(db);
    } catch (const Error& e) {
      EXPECT_EQ(e.code() & 0xff, SQLITE_FULL) << e.what();
    }
    EXPECT_GT(disk.refused(), refused);
    disk.set_full(false);
    EXPECT_TRUE(sqlite3_get_autocommit(db.raw())) << "the connection stays inside the failed transaction";
    db.kv_set(key, "stored");
    EXPECT_EQ(committed(file, key), "stored");
    {
      // A transaction of its own commits as well.
      Tx tx(db);
      db.kv_set(key, "again");
      tx.commit();
    }
    EXPECT_EQ(committed(file, key), "again");
  }
}

}  // namespace
