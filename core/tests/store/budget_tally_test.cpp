// The budget reading kept as running sums gives the figures of one statement summing every call of
// the window, bit for bit, through days, agents, boundary instants, calls dated out of order, changes
// through this connection and another, rolled-back calls and rows of unusual kinds; and its work does
// not grow with the calls the day already holds.
#include "store_fixture.hpp"
#include "vm_steps.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

using namespace std::chrono_literals;

// What the engine asks for: the window of the budget day that holds `now`.
struct Window {
  std::string first_day;
  std::int64_t since = 0;
  std::string key;
  std::string today;
};

std::int64_t seconds(clock::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Window window_at(clock::Time now, int reset_hour) {
  clock::Override fixed(now);
  const clock::Time start = db::budget_start_at(now, reset_hour);
  return Window{db::format_date(start - 48h), seconds(start), "budget:" + db::format_date(start), db::today()};
}

BudgetReading reading(Db& db, const Window& w, std::optional<std::int64_t> agent) {
  return db.budget_reading(w.first_day, w.since, w.key, agent, w.today);
}

// The same figures by one statement over every call of the window.
BudgetReading summed(Db& db, const Window& w, std::optional<std::int64_t> agent) {
  auto s = db.prepare(
      "SELECT TOTAL(CASE WHEN unixepoch(created_at) >= ?2 THEN cost END), "
      "count(CASE WHEN agent_id = ?4 AND day = ?5 THEN 1 END), "
      "COALESCE(SUM(CASE WHEN agent_id = ?4 AND day = ?5 THEN tokens_in + tokens_out END), 0), "
      "COALESCE(SUM(CASE WHEN agent_id = ?4 AND day = ?5 THEN cost END), 0), "
      "(SELECT value FROM kv WHERE key = ?3) "
      "FROM calls WHERE day >= ?1");
  s.bind(1, w.first_day).bind(2, w.since).bind(3, w.key).bind(4, agent).bind(5, w.today);
  BudgetReading out;
  if (s.step()) {
    out.spent = s.real(0);
    out.agent.calls = s.int64(1);
    out.agent.tokens = s.int64(2);
    out.agent.cost = s.real(3);
    out.raised = s.opt_text(4);
  }
  return out;
}

void expect_same(const BudgetReading& got, const BudgetReading& want, const std::string& what) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.spent), std::bit_cast<std::uint64_t>(want.spent))
      << what << ": spent " << got.spent << " vs " << want.spent;
  EXPECT_EQ(got.agent.calls, want.agent.calls) << what;
  EXPECT_EQ(got.agent.tokens, want.agent.tokens) << what;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.agent.cost), std::bit_cast<std::uint64_t>(want.agent.cost))
      << what << ": agent cost " << got.agent.cost << " vs " << want.agent.cost;
  EXPECT_EQ(got.raised, want.raised) << what;
}

void insert_call(Db& db, std::int64_t agent, double cost, std::string_view day, std::string_view created_at,
                 std::int64_t tokens_in = 100, std::int64_t tokens_out = 10) {
  db.run("INSERT INTO calls(agent_id,tolvet_id,model,tokens_in,tokens_out,cost,ms,day,created_at) "
         "VALUES(?,1,'claude-haiku-5-5',?,?,?,5,?,?)",
         agent, tokens_in, tokens_out, cost, day, created_at);
}

class BudgetTally : public StoreTest {
 protected:
  BudgetTally() : tz_("TZ", std::string("Europe/Oslo")) {
    ::tzset();
    town = db.create_tolvet("Ashford", 0, 0);
    for (const char* slug : {"ada", "bob", "cyd"})
      agents.push_back(db.create_agent(town, slug, "helper", "", "rehearsal", {}, false));
  }
  ~BudgetTally() override { ::tzset(); }

  // Every agent, none and an unknown one: each reading equal to the summed one.
  void expect_all(Db& with, const Window& w, const std::string& what) {
    std::vector<std::optional<std::int64_t>> who(agents.begin(), agents.end());
    who.push_back(std::nullopt);
    who.push_back(999);
    for (const auto& a : who)
      expect_same(reading(with, w, a), summed(with, w, a), what + " agent " + (a ? std::to_string(*a) : "none"));
  }

  ScopedEnv tz_;
  std::int64_t town = 0;
  std::vector<std::int64_t> agents;
};

TEST_F(BudgetTally, EqualsThePlainSumThroughDaysAgentsAndBoundaries) {
  // Six days across the change to summer time, with calls just before, at and after each day's
  // reset instant among calls at random times, of costs of very different sizes (so that adding
  // them in another order gives other bits).
  const clock::Time base = at_time("2025-03-27T18:00:00+01:00");
  std::mt19937_64 rng(2117);
  std::vector<clock::Time> when;
  for (int d = 0; d < 6; ++d) {
    const clock::Time reset = db::budget_start_at(base + d * 24h + 12h, 4);
    for (auto off : {-1s, 0s, 1s}) when.push_back(reset + off);
  }
  std::uniform_int_distribution<std::int64_t> spread(0, 6 * 24 * 3600);
  for (int i = 0; i < 150; ++i) when.push_back(base + std::chrono::seconds(spread(rng)));
  std::sort(when.begin(), when.end());

  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> scale(-6, 2), who(0, 2);
  clock::Time now = base;
  clock::Override moving([&] { return now; });
  int n = 0;
  for (clock::Time t : when) {
    now = t;
    const std::int64_t agent = agents[static_cast<std::size_t>(who(rng))];
    db.record_call(agent, town, "claude-haiku-5-5", 1000 + n, 10 * n, 900, unit(rng) * std::pow(10.0, scale(rng)));
    if (n == 40) db.kv_set(window_at(now, 4).key, "12.5000");
    const std::string what = "call " + std::to_string(n) + " at " + db::format_timestamp(t);
    expect_all(db, window_at(now, 4), what);
    if (n % 7 == 0) {
      // Other windows in between: another reset hour, and a start exactly at this call and a second
      // after it (a call made at the start counts).
      for (int hour : {0, 23}) expect_all(db, window_at(now, hour), what + " reset " + std::to_string(hour));
      Window at_call = window_at(now, 4);
      at_call.since = seconds(t);
      expect_all(db, at_call, what + " from this call");
      EXPECT_GT(summed(db, at_call, std::nullopt).spent, 0) << what;
      at_call.since += 1;
      expect_all(db, at_call, what + " from a second after this call");
      expect_all(db, window_at(now, 4), what + " back");
    }
    ++n;
  }
  // Later readings of a window long past, and of a day with no calls.
  expect_all(db, window_at(base + 2 * 24h, 4), "an earlier window");
  expect_all(db, window_at(base + 30 * 24h, 4), "a day with no calls");
}

TEST_F(BudgetTally, CallsDatedBeforeOnesAlreadySummedAreSummedInTheDayIndexOrder) {
  // After a change of time zone a call can carry an earlier date than calls made before it. The
  // day index holds it first: 3.3 + 0.1 + 0.2 is 3.6, while the order of recording gives
  // 3.5999999999999996.
  clock::Override fixed(at_time("2025-06-03T12:00:00+02:00"));
  const Window w = window_at(clock::now(), 4);
  insert_call(db, agents[0], 0.1, "2025-06-03", "2025-06-03T10:00:00+02:00");
  expect_all(db, w, "first");
  insert_call(db, agents[1], 0.2, "2025-06-03", "2025-06-03T10:30:00+02:00");
  expect_all(db, w, "second");
  insert_call(db, agents[0], 3.3, "2025-06-02", "2025-06-03T11:00:00+02:00");
  expect_all(db, w, "dated the day before");
  EXPECT_EQ(summed(db, w, std::nullopt).spent, 3.6);
  insert_call(db, agents[0], 0.7, "2025-06-03", "2025-06-03T11:30:00+02:00");
  expect_all(db, w, "dated today again");
}

TEST_F(BudgetTally, ChangesThroughThisConnectionOrAnotherAreSeen) {
  clock::Override fixed(at_time("2025-06-03T12:00:00+02:00"));
  const Window w = window_at(clock::now(), 4);
  Db other = Db::open(root() / "tolvet.sqlite");
  struct Change {
    const char* what;
    std::string sql;
  };
  const std::vector<Change> changes = {
      {"a call added", "INSERT INTO calls(agent_id,tolvet_id,model,tokens_in,tokens_out,cost,ms,day,created_at) "
                       "VALUES(2,1,'m',7,3,0.3,1,'2025-06-03','2025-06-03T11:00:00+02:00')"},
      {"a summed call's cost changed", "UPDATE calls SET cost = cost + 0.01 WHERE id = (SELECT min(id) FROM calls)"},
      {"a summed call deleted", "DELETE FROM calls WHERE id = (SELECT min(id) + 1 FROM calls)"},
      {"the newest call deleted", "DELETE FROM calls WHERE id = (SELECT max(id) FROM calls)"},
      {"a call moved to another agent", "UPDATE calls SET agent_id = 3 WHERE id = (SELECT max(id) FROM calls)"},
      {"a call moved out of the window", "UPDATE calls SET day = '2025-05-01' WHERE id = (SELECT max(id) FROM calls)"},
      {"a call added below the newest", "INSERT INTO calls(id,agent_id,tolvet_id,model,tokens_in,tokens_out,cost,ms,"
                                        "day,created_at) VALUES((SELECT min(id) + 1 FROM calls),1,1,'m',1,1,0.25,1,"
                                        "'2025-06-03','2025-06-03T11:10:00+02:00')"},
      {"every call deleted", "DELETE FROM calls"},
  };
  for (const bool through_other : {false, true}) {
    db.exec("DELETE FROM calls");
    for (int i = 0; i < 6; ++i)
      insert_call(db, agents[static_cast<std::size_t>(i % 2)], 0.1 * (i + 1), "2025-06-03",
                  "2025-06-03T0" + std::to_string(i + 1) + ":00:00+02:00");
    for (const auto& c : changes) {
      const std::string what = std::string(c.what) + (through_other ? " by another connection" : "");
      expect_all(db, w, what + ", before");
      (through_other ? other : db).exec(c.sql);
      expect_all(db, w, what);
      // A call recorded after the change is added to the sums read again.
      insert_call(db, agents[2], 0.05, "2025-06-03", "2025-06-03T11:50:00+02:00");
      expect_all(db, w, what + ", then a call");
    }
  }
}

TEST_F(BudgetTally, ACallRolledBackIsForgotten) {
  clock::Override fixed(at_time("2025-06-03T12:00:00+02:00"));
  const Window w = window_at(clock::now(), 4);
  db.record_call(agents[0], town, "m", 10, 1, 1, 0.5);
  expect_all(db, w, "before");
  {
    Tx tx(db);
    db.record_call(agents[0], town, "m", 10, 1, 1, 2.0);
    expect_all(db, w, "inside the savepoint");
  }
  // The next call takes the rolled-back call's id.
  db.record_call(agents[1], town, "m", 10, 1, 1, 0.25);
  expect_all(db, w, "after a savepoint rolled back");
  EXPECT_EQ(reading(db, w, std::nullopt).spent, 0.75);

  db.exec("BEGIN");
  db.record_call(agents[0], town, "m", 10, 1, 1, 4.0);
  expect_all(db, w, "inside a transaction");
  db.exec("ROLLBACK");
  db.record_call(agents[2], town, "m", 10, 1, 1, 0.125);
  expect_all(db, w, "after a transaction rolled back");
  EXPECT_EQ(reading(db, w, std::nullopt).spent, 0.875);
}

TEST_F(BudgetTally, RowsOfOtherKindsReadAsTheStatementReadsThem) {
  clock::Override fixed(at_time("2025-06-03T12:00:00+02:00"));
  const Window w = window_at(clock::now(), 4);
  struct Case {
    const char* what;
    std::string values;  // agent_id, tokens_in, tokens_out, cost, day, created_at
  };
  const std::vector<Case> cases = {
      {"a cost in words", "1, 5, 5, 'plenty', '2025-06-03', '2025-06-03T11:00:00+02:00'"},
      {"a cost in digits", "1, 5, 5, '0.75', '2025-06-03', '2025-06-03T11:00:00+02:00'"},
      {"a whole cost", "1, 5, 5, 2, '2025-06-03', '2025-06-03T11:00:00+02:00'"},
      {"a day as bytes", "1, 5, 5, 0.5, X'32303235', '2025-06-03T11:00:00+02:00'"},
      {"a day as a number", "1, 5, 5, 0.5, 20250603, '2025-06-03T11:00:00+02:00'"},
      {"an unreadable time", "1, 5, 5, 0.5, '2025-06-03', 'soon'"},
      {"an agent in words", "'ada', 5, 5, 0.5, '2025-06-03', '2025-06-03T11:00:00+02:00'"},
      {"tokens in words", "1, 'many', 5, 0.5, '2025-06-03', '2025-06-03T11:00:00+02:00'"},
      {"tokens past 64 bits in one call", "1, 9000000000000000000, 9000000000000000000, 0.5, '2025-06-03', "
                                          "'2025-06-03T11:00:00+02:00'"},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM calls");
    insert_call(db, agents[0], 0.1, "2025-06-03", "2025-06-03T10:00:00+02:00");
    expect_all(db, w, std::string(c.what) + ", before");
    db.exec("INSERT INTO calls(agent_id,tokens_in,tokens_out,cost,day,created_at,tolvet_id,model,ms) VALUES(" +
            c.values + ",1,'m',1)");
    expect_all(db, w, c.what);
    insert_call(db, agents[0], 0.2, "2025-06-03", "2025-06-03T11:30:00+02:00");
    expect_all(db, w, std::string(c.what) + ", then a call");
  }

  // Token sums past 64 bits fail the statement; the reading fails with the same error.
  db.exec("DELETE FROM calls");
  insert_call(db, agents[0], 0.1, "2025-06-03", "2025-06-03T10:00:00+02:00", 5000000000000000000, 0);
  expect_all(db, w, "a large call");
  insert_call(db, agents[0], 0.1, "2025-06-03", "2025-06-03T10:30:00+02:00", 5000000000000000000, 0);
  std::string want, got;
  try {
    summed(db, w, agents[0]);
  } catch (const std::exception& e) {
    want = e.what();
  }
  try {
    reading(db, w, agents[0]);
  } catch (const std::exception& e) {
    got = e.what();
  }
  EXPECT_NE(want.find("integer overflow"), std::string::npos) << want;
  EXPECT_EQ(got, want);
  expect_same(reading(db, w, agents[1]), summed(db, w, agents[1]), "another agent beside the overflow");
}

TEST_F(BudgetTally, AReadingDoesNotGrowWithTheCallsOfTheDay) {
  clock::Override fixed(at_time("2025-06-03T12:00:00+02:00"));
  const Window w = window_at(clock::now(), 4);
  auto add = [&](int count) {
    Tx tx(db);
    for (int i = 0; i < count; ++i)
      db.record_call(agents[static_cast<std::size_t>(i % 3)], town, "m", 1200, 40, 900, 0.0001 * (i % 17));
    tx.commit();
  };
  // The work of the reading after one more call, once the day holds `calls` calls.
  auto steps_after = [&] {
    reading(db, w, agents[0]);
    add(1);
    return vm_steps(db, [&] { reading(db, w, agents[0]); });
  };
  add(10);
  const std::int64_t few = steps_after();
  add(2000);
  const std::int64_t many = steps_after();
  const std::int64_t plain = vm_steps(db, [&] { summed(db, w, agents[0]); });
  EXPECT_LE(many, few + 10) << "10 calls: " << few << " steps, 2,000 calls: " << many;
  // The measure would see a scan of the day: the one statement over every call takes far more.
  EXPECT_GT(plain, 20 * many);
  expect_all(db, w, "after 2,011 calls");
}

TEST_F(BudgetTally, AskingForCoinsThatAreNotEarnedKeepsTheSums) {
  clock::Override fixed(at_time("2025-06-03T12:00:00+02:00"));
  const Window w = window_at(clock::now(), 4);
  {
    Tx tx(db);
    for (int i = 0; i < 2000; ++i)
      db.record_call(agents[static_cast<std::size_t>(i % 3)], town, "m", 1200, 40, 900, 0.0001 * (i % 17));
    tx.commit();
  }
  auto turn = [&](const char* status, double ref_cost, double actual_cost) {
    const auto task = db.task_new(town, std::nullopt, agents[0], work::TaskOrigin::human);
    const auto id = db.turn_start(task, agents[0], std::nullopt, "boot");
    db.run("UPDATE turns SET status=?, credited=1, ref_cost=?, actual_cost=? WHERE id=?", status, ref_cost,
           actual_cost, id);
    return id;
  };
  // The work of the reading after one more call, with `between` done after the last reading.
  auto steps_after = [&](const std::function<void()>& between) {
    reading(db, w, agents[0]);
    between();
    db.record_call(agents[1], town, "m", 10, 1, 1, 0.25);
    return vm_steps(db, [&] { reading(db, w, agents[0]); });
  };
  const std::int64_t plain = steps_after([] {});
  const std::int64_t earning = turn("done", 0.05, 0.01);
  ASSERT_TRUE(db.coins_for_turn(earning));
  const struct {
    const char* what;
    std::int64_t turn;
  } cases[] = {
      {"a done turn that saved nothing", turn("done", 0.01, 0.05)},
      {"a failed turn", turn("failed", 0.05, 0.01)},
      {"a running turn", turn("running", 0.05, 0.01)},
      {"a turn whose coins were given already", earning},
  };
  for (const auto& c : cases) {
    const std::int64_t steps = steps_after([&] { EXPECT_FALSE(db.coins_for_turn(c.turn)) << c.what; });
    EXPECT_LE(steps, plain + 10) << c.what << ": " << steps << " steps, " << plain << " without the check";
    expect_all(db, w, c.what);
  }
  // The measure sees the sums read afresh: after a savepoint rolled back they are.
  const std::int64_t reread = steps_after([&] { Tx tx(db); });
  EXPECT_GT(reread, 20 * plain);
  expect_all(db, w, "after a rollback");
}

}  // namespace
