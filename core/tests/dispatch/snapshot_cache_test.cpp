#include "dispatch/snapshot_cache.hpp"

#include "base/clock.hpp"
#include "dispatch/snapshot.hpp"
#include "settings/neighbours.hpp"
#include "settings/settings.hpp"
#include "settings/vault.hpp"
#include "store/time.hpp"
#include "threads_now.hpp"
#include "engine_home.hpp"
#include "village/hooks.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

using std::chrono::milliseconds;

// A clock the test moves by hand; it starts on a whole second at noon UTC.
std::atomic<std::int64_t> clock_ms{0};

class SnapshotCacheTest : public EngineHomeTest {
 protected:
  SnapshotCacheTest() : clock_([] { return clock::Time(milliseconds(clock_ms.load())); }) {
    clock_ms = 1'780'000'000'000 / 86'400'000 * 86'400'000 + 12 * 3'600'000;
    village::install(options.hooks);
  }
  ~SnapshotCacheTest() override { shut_down(); }

  Tolvet& t() { return engine(); }
  std::int64_t town() { return t().current_tolvet(); }
  std::int64_t mayor() { return t().db()->agents(false).at(0).id; }
  static void advance(milliseconds by) { clock_ms += by.count(); }

  // What a snapshot taken afresh answers now.
  std::string fresh() { return json::dump(dispatch::snapshot(t())); }
  // The kept answer, once the cache holds one: the first snapshot of a village does its lasting
  // steps (and so is not kept), the second keeps.
  std::string settled() {
    cache.text(t());
    return *cache.text(t());
  }

  dispatch::SnapshotCache cache;

 private:
  clock::Override clock_;
};

}  // namespace

TEST_F(SnapshotCacheTest, AnUnchangedVillageIsAnsweredFromTheKeptTextWithoutTakingAgain) {
  const std::string first = settled();
  const std::uint64_t taken = cache.taken();
  EXPECT_EQ(taken, 2u);
  for (int i = 0; i < 5; ++i) {
    advance(milliseconds(100));
    EXPECT_TRUE(*cache.text(t()) == first);
  }
  EXPECT_EQ(cache.taken(), taken);
  EXPECT_TRUE(first == fresh());
  // Reading the store afresh changed nothing either, so the kept text still stands.
  EXPECT_TRUE(*cache.text(t()) == first);
  EXPECT_EQ(cache.taken(), taken);
}

// After each change, the answer equals a snapshot taken afresh at that moment, and differs from the
// answer before the change.
TEST_F(SnapshotCacheTest, EveryKindOfChangeIsSeenByTheNextAnswer) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> first = [] {};  // before the answer the change is measured against
  };
  // (Read before a store guard is taken: the guard holds the store's lock.)
  const std::int64_t home = town();
  const std::int64_t mayor_id = mayor();
  const std::vector<Case> cases = {
      {"a store write", [&] { t().db()->stock_add(home, "hay", 3); }},
      {"a petition", [&] { t().db()->petition_add(home, std::nullopt, "sandbox", "may I?", Json::object()); }},
      {"a new agent (its session opened by the snapshot)",
       [&] { t().create_agent(town(), "Bob", "helps", "", std::string("rehearsal"), std::nullopt); }},
      {"another connection writing the file",
       [&] {
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(t().paths().database.c_str(), &other), SQLITE_OK);
         sqlite3_busy_timeout(other, 5000);
         const std::string sql = "UPDATE tolvets SET name='Elsewhere' WHERE id=" + std::to_string(town());
         EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(other);
       }},
      {"an agent's running state", [&] { t().set_state(mayor(), AgentState::working, "reading the ledger"); }},
      {"the halt flag", [&] { t().set_halted(true); }},
      {"saved settings",
       [&] {
         Settings s = t().settings();
         s.theme = s.theme == "night" ? "ledger" : "night";
         t().save_settings(s);
       }},
      {"the settings file edited by hand",
       [&] {
         write_file(t().paths().settings, "daily_budget = 17.5\n");
         std::filesystem::last_write_time(t().paths().settings,
                                          std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
       }},
      {"an agent's own key", [&] { t().set_agent_key(mayor(), "anthropic", Secret("sk-ant-own")); }},
      {"the next day (today's call no longer counted)", [&] { advance(std::chrono::hours(24)); },
       [&] { t().db()->record_call(mayor_id, home, "rehearsal", 10, 20, 5, 0.25); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.first();
    const std::string before = settled();
    c.change();
    const std::string after = *cache.text(t());
    // (Compared whole: the texts are long.)
    EXPECT_TRUE(after != before) << "the change does not show";
    EXPECT_TRUE(after == fresh()) << "the answer is not what a fresh snapshot answers";
  }
}

TEST_F(SnapshotCacheTest, ALiveChangeIsWrittenOutAgainWithoutTakingTheSnapshot) {
  const std::string before = settled();
  const std::uint64_t taken = cache.taken();
  t().set_state(mayor(), AgentState::thinking, "mulling it over");
  const std::string after = *cache.text(t());
  EXPECT_EQ(cache.taken(), taken);
  EXPECT_NE(after.find("mulling it over"), std::string::npos);
  EXPECT_EQ(before.find("mulling it over"), std::string::npos);
  EXPECT_TRUE(after == fresh());
}

// The lasting steps of a snapshot still happen when they fall due between two answers: a cart that
// arrives within the second is delivered, the pantry's time of the last read moves with the second,
// and the next day gets its growth row.
TEST_F(SnapshotCacheTest, StepsThatFallDueAreTakenAsAFreshSnapshotWould) {
  const std::int64_t home = town();
  const std::int64_t other = t().db()->create_tolvet("Far", 40, 0);
  t().db()->cart_add(other, home, R"({"hay":4})", clock_ms.load(), clock_ms.load() + 500);
  const std::string before = settled();
  EXPECT_EQ(t().db()->carts().size(), 1u);
  const std::int64_t hay = t().db()->stock(home).hay;

  advance(milliseconds(600));  // the same second, past the arrival
  const std::string after = *cache.text(t());
  EXPECT_TRUE(after != before);
  EXPECT_TRUE(t().db()->carts().empty());
  EXPECT_EQ(t().db()->stock(home).hay, hay + 4);
  EXPECT_TRUE(after == fresh());

  const std::string key = "pantry:" + std::to_string(home);
  settled();
  const std::string read_at = t().db()->kv_get(key).value();
  advance(milliseconds(1000));
  cache.text(t());
  const std::string reread_at = t().db()->kv_get(key).value();
  EXPECT_NE(reread_at, read_at);
  EXPECT_EQ(reread_at.substr(reread_at.find('|') + 1),
            std::to_string(std::chrono::floor<std::chrono::seconds>(clock::now()).time_since_epoch().count()));

  const auto days_before = t().db()->growth_history(home, 10).size();
  advance(std::chrono::hours(24));
  cache.text(t());
  const auto growth = t().db()->growth_history(home, 10);
  EXPECT_EQ(growth.size(), days_before + 1);
  EXPECT_TRUE(std::any_of(growth.begin(), growth.end(), [](const auto& row) { return row.first == db::today(); }));
}

// Once its steps are done, a snapshot of an unchanged village writes nothing to the store.
TEST_F(SnapshotCacheTest, ASecondSnapshotInTheSameSecondWritesNothing) {
  dispatch::snapshot(t());
  const WriteMark mark = t().db()->write_mark();
  dispatch::snapshot(t());
  EXPECT_EQ(t().db()->write_mark(), mark);
  advance(milliseconds(1000));
  dispatch::snapshot(t());  // the pantry's time of the last read moves on
  EXPECT_NE(t().db()->write_mark(), mark);
}

// A secret stored by another program on the same data home (here a child process) shows in the
// next answer, though the clock stands within the same second and this process changed nothing.
TEST_F(SnapshotCacheTest, ASecretStoredByAnotherProgramIsSeenByTheNextAnswer) {
  const std::int64_t mayor_id = mayor();
  const std::string before = settled();
  const std::uint64_t taken = cache.taken();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      vault::put(t().paths().home, "agent." + std::to_string(mayor_id) + ".anthropic", Secret("sk-ant-other"));
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string after = *cache.text(t());
  EXPECT_GT(cache.taken(), taken);
  EXPECT_TRUE(after != before) << "the other program's secret does not show";
  EXPECT_TRUE(after == fresh());
  EXPECT_NE(after.find(R"("own_keys":["anthropic"])"), std::string::npos);
}

namespace {

// Account checks that answer what the test says and record the threads they ran on.
struct Accounts {
  std::mutex mu;
  bool signed_in = false;
  int calls = 0;
  std::set<std::thread::id> threads;
};

}  // namespace

// The accounts in an answer are their last known status: answering starts no thread and runs no
// check, however many answers are asked. A refresh that changes a status shows in the next answer
// (written out again without taking the snapshot) and tells the interface with a "settings" event.
TEST_F(SnapshotCacheTest, AccountsAreTheLastKnownStatusAndARefreshShowsInTheNextAnswer) {
  auto accounts = std::make_shared<Accounts>();
  struct Reset {
    ~Reset() { settings::set_neighbours({}); }
  } reset;
  settings::set_neighbours({{},
                            [accounts](std::string_view) {
                              std::lock_guard lock(accounts->mu);
                              ++accounts->calls;
                              accounts->threads.insert(std::this_thread::get_id());
                              return ::tolvet::accounts::Account{true, accounts->signed_in, std::nullopt};
                            },
                            std::chrono::hours(1)});
  auto rx = t().subscribe();
  settled();  // asks for the accounts
  ASSERT_EQ(settings::await_neighbour_refreshes(1, kPatience), 1u);
  const std::string before = settled();
  EXPECT_NE(before.find(R"("claude":{"installed":true,"note":null,"signed_in":false})"), std::string::npos);

  const std::uint64_t taken = cache.taken();
  const std::size_t threads = threads_now();
  int calls = 0;
  {
    std::lock_guard lock(accounts->mu);
    calls = accounts->calls;
  }
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(*cache.text(t()) == before);
  EXPECT_LE(threads_now(), threads);
  EXPECT_EQ(cache.taken(), taken);
  {
    std::lock_guard lock(accounts->mu);
    EXPECT_EQ(accounts->calls, calls);
    EXPECT_EQ(accounts->threads.count(std::this_thread::get_id()), 0u);
    accounts->signed_in = true;
  }
  drain_types(rx);
  settings::refresh_neighbours();
  ASSERT_EQ(settings::await_neighbour_refreshes(2, kPatience), 2u);
  const auto told = drain_types(rx);
  EXPECT_NE(std::find(told.begin(), told.end(), "settings"), told.end());
  const std::string after = *cache.text(t());
  EXPECT_EQ(cache.taken(), taken);
  EXPECT_NE(after.find(R"("claude":{"installed":true,"note":null,"signed_in":true})"), std::string::npos);
  EXPECT_TRUE(after == fresh());
}

// While the store keeps changing, callers who came while a snapshot was being taken share one
// snapshot begun after they came, instead of each taking its own in turn: each answer shows what was
// done before its caller came, and one snapshot more is taken for all of them.
TEST_F(SnapshotCacheTest, CallersWhoWaitedShareOneSnapshotBegunAfterTheyCame) {
  // Every snapshot writes to the store as it is taken, so none is ever kept; the first one taken
  // once the gate is armed is held inside until it opens.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, inside = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto deliver = options.hooks.village.deliver_carts;
  options.hooks.village.deliver_carts = [gate, deliver](const Tolvet& engine) {
    {
      std::unique_lock lock(gate->mu);
      if (gate->armed) {
        gate->armed = false;
        gate->inside = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
      }
    }
    Tolvet writer = engine;
    const std::int64_t home = writer.current_tolvet();  // (read before the store's guard is taken)
    writer.db()->stock_add(home, "hay", 1);
    return deliver(engine);
  };
  const std::int64_t home = town();
  settled();
  const std::uint64_t taken = cache.taken();
  {
    std::lock_guard lock(gate->mu);
    gate->armed = true;
  }
  std::string held;
  std::thread first([&] { held = *cache.text(t()); });
  {
    std::unique_lock lock(gate->mu);
    EXPECT_TRUE(gate->cv.wait_for(lock, kPatience, [&] { return gate->inside; }));
  }
  // Asked after the held snapshot read the petitions.
  t().db()->petition_add(home, std::nullopt, "sandbox", "asked while the first was taken", Json::object());
  constexpr int kWaiters = 4;
  std::vector<std::string> answers(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { answers[i] = *cache.text(t()); });
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (cache.waiting() < kWaiters && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // (Checked without returning, so the gate opens and every thread is joined whatever came.)
  EXPECT_EQ(cache.waiting(), static_cast<std::size_t>(kWaiters));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  first.join();
  for (auto& w : waiters) w.join();

  EXPECT_EQ(held.find("asked while the first was taken"), std::string::npos);
  for (const std::string& a : answers) {
    EXPECT_NE(a.find("asked while the first was taken"), std::string::npos);
    EXPECT_TRUE(a == answers[0]) << "the callers who waited took snapshots of their own";
  }
  EXPECT_EQ(cache.taken(), taken + 2);
  EXPECT_EQ(cache.waiting(), 0u);
}
