// The read-only connections for long reads: a read under way never holds the engine's connection,
// no more of them are open than the pool allows, and remote callers hold at most half of them.
#include "engine/readers.hpp"
#include "engine_home.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <latch>
#include <optional>
#include <vector>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class ReadersTest : public EngineHomeTest {};

// Makes wait_here(x) on a connection: its first call says the read is under way, then waits until
// the test lets it go on. Answers 1.
struct Pause {
  std::latch under_way{1};
  std::latch go_on{1};
  bool first = true;

  void install(sqlite3* db) {
    sqlite3_create_function_v2(
        db, "wait_here", 1, SQLITE_UTF8, this,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
          auto* self = static_cast<Pause*>(sqlite3_user_data(ctx));
          if (self->first) {
            self->first = false;
            self->under_way.count_down();
            self->go_on.wait();
          }
          sqlite3_result_int(ctx, 1);
        },
        nullptr, nullptr, nullptr);
  }
};

TEST_F(ReadersTest, AReadUnderWayNeverHoldsTheStore) {
  Tolvet& t = engine();
  const std::int64_t town = t.current_tolvet();
  const std::int64_t agent = t.db()->create_agent(town, "quill", "helps", "p", "rehearsal", {}, false);
  const std::int64_t session = t.db()->current_session(agent);
  for (int i = 0; i < 3; ++i) t.db()->add_message(session, agent, "user", "human", std::nullopt, "before", {});

  Pause pause;
  std::int64_t seen = -1;
  std::thread reading([&] {
    auto lease = reader(t);
    pause.install(lease->raw());
    seen = lease->one<std::int64_t>("SELECT count(*) FROM messages WHERE session_id=? AND wait_here(id)", session)
               .value_or(-1);
  });
  pause.under_way.wait();
  // Mid-read: the engine's connection is free to take and to write with, and what it wrote is
  // committed at once.
  {
    auto db = t.db();
    db->add_message(session, agent, "user", "human", std::nullopt, "during", {});
    EXPECT_EQ(db->messages(session).size(), 4u);
  }
  pause.go_on.count_down();
  reading.join();
  // The read went on with what was there when it began.
  EXPECT_EQ(seen, 3);
  // A read begun afterwards sees the new row.
  EXPECT_EQ(reader(t)->one<std::int64_t>("SELECT count(*) FROM messages WHERE session_id=?", session), 4);
  // A reader cannot write.
  EXPECT_THROW(reader(t)->run("DELETE FROM messages"), Error);
}

TEST_F(ReadersTest, NoMoreConnectionsThanThePoolHolds) {
  Tolvet& t = engine();
  Readers pool(t.paths().database, 1);
  auto first = std::make_optional(pool.take());
  Db* lent = &**first;
  Db* second = nullptr;
  std::thread other([&] { second = &*pool.take(); });
  // The other reader waits while the one connection is lent, and gets it once it is given back.
  while (pool.waiting() == 0) std::this_thread::yield();
  first.reset();
  other.join();
  EXPECT_EQ(second, lent);
  // A missing file is an error for the one who asked, and the place is not lost.
  Readers missing(t.paths().database.parent_path() / "no-such.sqlite", 1);
  EXPECT_THROW(missing.take(), Error);
  EXPECT_THROW(missing.take(), Error);
}

TEST_F(ReadersTest, RemoteCallersHoldAtMostHalfOfThePool) {
  Tolvet& t = engine();
  Readers pool(t.paths().database, 4);
  std::vector<Readers::Lease> remote;
  {
    RemoteReads here;
    remote.push_back(pool.take());
    remote.push_back(pool.take());
  }
  // A third remote read waits while two are lent to remote callers...
  std::optional<Readers::Lease> third;
  std::thread other([&] {
    RemoteReads there;
    third.emplace(pool.take());
  });
  while (pool.waiting() == 0) std::this_thread::yield();
  // ...while callers on this computer take the other two at once.
  EXPECT_FALSE(RemoteReads::here());
  std::optional<Readers::Lease> local_one(pool.take()), local_two(pool.take());
  EXPECT_EQ(pool.waiting(), 1u);
  // A local connection given back is still not the remote callers' to take.
  local_one.reset();
  local_one.emplace(pool.take());
  EXPECT_EQ(pool.waiting(), 1u);
  // One of the remote ones given back lets the waiting remote read in, on that connection.
  Db* given_back = &*remote.back();
  remote.pop_back();
  other.join();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(&**third, given_back);
  // The mark ends with its scope and is the thread's own.
  EXPECT_FALSE(RemoteReads::here());
}

}  // namespace
