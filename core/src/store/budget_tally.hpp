// The running sums behind the budget reading: the day's spending and each agent's spending of
// today, kept by one connection and brought up to date by reading only the calls recorded since.
#pragma once

#include "store/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvet {

class Db;
class Stmt;

namespace db {

// What a connection has seen that makes rows it keeps sums of change other than by rows added at the
// end. Kept apart from the connection so that SQLite's hooks keep its address when the Db moves.
struct Changes {
  // Message rows changed or deleted.
  std::uint64_t message_edits = 0;
  // Call rows changed or deleted, or added with an id at or below `calls_read_to`.
  std::uint64_t call_edits = 0;
  // Transactions and savepoints rolled back (rows added in them are gone again).
  std::uint64_t rollbacks = 0;
  // The highest call id the connection's budget tally has read.
  std::int64_t calls_read_to = 0;
};

// The calls a budget reading sums: the spending of those dated `first_day` or later and made at or
// after `since` (seconds since the epoch), and each agent's calls dated `today`.
struct BudgetWindow {
  std::string first_day;
  std::int64_t since = 0;
  std::string today;
  bool operator==(const BudgetWindow&) const = default;
};

// The sums a budget reading answers, as SQLite's SUM and TOTAL over the same rows in the order the
// day index holds them give them, bit for bit. It adds only rows of the plain kinds the store writes
// (a text day, an integer agent and token counts, a real cost); `rebuild` and `add_new` answer false
// on anything else, or when a new call is dated before one already summed (it would come earlier in
// the day index, so the sum would take another order), and the tally is then not to be used.
class BudgetTally {
 public:
  // Whether the linked SQLite sums floating-point values by plain addition in row order, which the
  // tally repeats; a library that compensates its sums is read by its own statement instead.
  static bool matches_sqlite();

  // Sums every call dated `w.first_day` or later afresh, in the day index's order.
  bool rebuild(Db& db, const BudgetWindow& w);
  // Adds the calls with an id above the highest read so far.
  bool add_new(Db& db);

  const BudgetWindow& window() const { return window_; }
  std::int64_t last_id() const { return last_id_; }
  double spent() const { return spent_; }
  // The agent's calls, tokens and cost of `window().today`; all 0 without an agent.
  AgentSpend agent(std::optional<std::int64_t> agent_id) const;

  // What the sums were read against: set and compared by the connection.
  bool valid = false;
  std::uint64_t call_edits = 0;
  std::uint64_t rollbacks = 0;
  std::int64_t data_version = 0;

 private:
  // Adds one row of the columns both readers select; false when it cannot be added in order.
  bool add(const Stmt& row);

  BudgetWindow window_;
  std::int64_t last_id_ = 0;
  std::optional<std::string> last_day_;  // the latest day among the calls summed into `spent_`
  double spent_ = 0;
  std::unordered_map<std::int64_t, AgentSpend> agents_;
};

}  // namespace db
}  // namespace tolvet
