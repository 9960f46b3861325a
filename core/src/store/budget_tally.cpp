#include "store/budget_tally.hpp"

#include "store/db.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace tolvet::db {

namespace {

// The columns both readers select, bound with ?1 the first day, ?2 the start instant and ?3 today:
// the id, the day, whether the call counts toward the day's spending, whether it is dated today, the
// agent, the cost and the tokens. The two conditions are the budget reading's own.
#define TALLY_COLUMNS                                                                                      \
  "SELECT id, day, day >= ?1 AND unixepoch(created_at) >= ?2, day >= ?1 AND day = ?3, agent_id, cost, " \
  "tokens_in + tokens_out FROM calls "

constexpr int kId = 0, kDay = 1, kCounted = 2, kToday = 3, kAgent = 4, kCost = 5, kTokens = 6;

}  // namespace

bool BudgetTally::matches_sqlite() {
  // From 3.43.0 on, SUM and TOTAL compensate the rounding of floating-point sums.
  return sqlite3_libversion_number() < 3043000;
}

AgentSpend BudgetTally::agent(std::optional<std::int64_t> agent_id) const {
  if (!agent_id) return {};
  auto it = agents_.find(*agent_id);
  return it == agents_.end() ? AgentSpend{} : it->second;
}

bool BudgetTally::add(const Stmt& row) {
  if (row.column_type(kId) != SQLITE_INTEGER) return false;
  last_id_ = std::max(last_id_, row.int64(kId));
  const bool counted = row.int64(kCounted) != 0;
  const bool today = row.int64(kToday) != 0;
  if (!counted && !today) return true;
  if (row.column_type(kCost) != SQLITE_FLOAT) return false;
  const double cost = row.real(kCost);
  if (counted) {
    if (row.column_type(kDay) != SQLITE_TEXT) return false;
    std::string day = row.text(kDay);
    // The day index holds calls by day, then id: a call dated before one already summed would have
    // been added earlier.
    if (last_day_ && day < *last_day_) return false;
    last_day_ = std::move(day);
    spent_ += cost;
  }
  if (today) {
    if (row.column_type(kAgent) != SQLITE_INTEGER || row.column_type(kTokens) != SQLITE_INTEGER) return false;
    AgentSpend& a = agents_[row.int64(kAgent)];
    // SUM fails on an integer overflow: the statement reports it.
    if (__builtin_add_overflow(a.tokens, row.int64(kTokens), &a.tokens)) return false;
    ++a.calls;
    a.cost += cost;
  }
  return true;
}

bool BudgetTally::rebuild(Db& db, const BudgetWindow& w) {
  window_ = w;
  last_id_ = 0;
  last_day_.reset();
  spent_ = 0;
  agents_.clear();
  auto s = db.prepare(TALLY_COLUMNS "WHERE day >= ?1 ORDER BY day, id");
  s.bind(1, w.first_day).bind(2, w.since).bind(3, w.today);
  while (s.step())
    if (!add(s)) return false;
  // Calls dated before the window need not be read again by `add_new`. A call another connection
  // adds meanwhile changes the data version, which the connection checks around the rebuild.
  last_id_ = std::max(last_id_, db.one<std::int64_t>("SELECT max(id) FROM calls").value_or(0));
  return true;
}

bool BudgetTally::add_new(Db& db) {
  // Deleting every row at once passes SQLite's change hook by: the newest call read is gone then.
  if (db.one<std::int64_t>("SELECT max(id) FROM calls").value_or(0) < last_id_) return false;
  auto s = db.prepare(TALLY_COLUMNS "WHERE id > ?4 ORDER BY id");
  s.bind(1, window_.first_day).bind(2, window_.since).bind(3, window_.today).bind(4, last_id_);
  while (s.step())
    if (!add(s)) return false;
  return true;
}

}  // namespace tolvet::db
