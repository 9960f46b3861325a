// Spending: one row per model call, the day's sums and ledger, savings and earned goods.
#include "store/chat_window.hpp"
#include "store/db.hpp"
#include "store/read_group.hpp"
#include "store/time.hpp"

#include <limits>

#include <sqlite3.h>

namespace tolvet {

void Db::record_call(std::int64_t agent_id, std::int64_t tolvet_id, std::string_view model, std::int64_t tokens_in,
                     std::int64_t tokens_out, std::int64_t ms, double cost) {
  run("INSERT INTO calls(agent_id,tolvet_id,model,tokens_in,tokens_out,cost,ms,day,created_at) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      agent_id, tolvet_id, model, tokens_in, tokens_out, cost, ms, db::today(), db::now());
}

double Db::spent_since(std::string_view start) {
  return one<double>("SELECT COALESCE(SUM(cost),0) FROM calls WHERE created_at >= ?", start).value_or(0.0);
}

AgentSpend Db::agent_spend_today(std::int64_t agent_id) {
  auto s = prepare(
      "SELECT count(*), COALESCE(SUM(tokens_in+tokens_out),0), COALESCE(SUM(cost),0) FROM calls "
      "WHERE agent_id=? AND day=?");
  s.bind_all(agent_id, db::today());
  AgentSpend out;
  if (s.step()) {
    out.calls = s.int64(0);
    out.tokens = s.int64(1);
    out.cost = s.real(2);
  }
  return out;
}

namespace {

// The budget reading's sums in one statement over every call of the window, the way they were read
// before the connection kept them: for rows the tally does not add and for an SQLite it cannot follow.
void read_sums(Db& db, const db::BudgetWindow& w, std::optional<std::int64_t> agent_id, BudgetReading& out) {
  auto s = db.prepare(
      "SELECT TOTAL(CASE WHEN unixepoch(created_at) >= ?2 THEN cost END), "
      "count(CASE WHEN agent_id = ?3 AND day = ?4 THEN 1 END), "
      "COALESCE(SUM(CASE WHEN agent_id = ?3 AND day = ?4 THEN tokens_in + tokens_out END), 0), "
      "COALESCE(SUM(CASE WHEN agent_id = ?3 AND day = ?4 THEN cost END), 0) "
      "FROM calls WHERE day >= ?1");
  s.bind(1, w.first_day).bind(2, w.since).bind(3, agent_id).bind(4, w.today);
  if (s.step()) {
    out.spent = s.real(0);
    out.agent.calls = s.int64(1);
    out.agent.tokens = s.int64(2);
    out.agent.cost = s.real(3);
  }
}

}  // namespace

BudgetReading Db::budget_reading(std::string_view first_day, std::int64_t since, std::string_view budget_key,
                                 std::optional<std::int64_t> agent_id, std::string_view today) {
  BudgetReading out;
  // Every read below sees the same state of the file, under one read lock.
  db::ReadGroup reads(*this);
  {
    auto s = prepare("SELECT value FROM kv WHERE key = ?");
    s.bind_all(budget_key);
    if (s.step()) out.raised = s.opt_text(0);
  }
  const db::BudgetWindow w{std::string(first_day), since, std::string(today)};
  if (!db::BudgetTally::matches_sqlite()) {
    read_sums(*this, w, agent_id, out);
    return out;
  }
  if (!tally_) tally_ = std::make_unique<db::BudgetTally>();
  db::BudgetTally& t = *tally_;
  auto data_version = [this] { return one<std::int64_t>("PRAGMA data_version").value_or(0); };

  // The calls recorded since the last reading are added to its sums, as long as no call was changed,
  // deleted or rolled back through this connection and no other connection wrote (its writes may be
  // anything), and the reading is of the same window. The data version is compared before and after
  // the read, so the sums stand for one state of the file.
  bool read = false;
  if (t.valid && t.window() == w && t.call_edits == changes_->call_edits && t.rollbacks == changes_->rollbacks) {
    const std::int64_t version = data_version();
    if (t.data_version == version) {
      t.valid = false;
      read = t.add_new(*this) && data_version() == version;
      t.valid = read;
    }
  }
  if (!read) {
    t.valid = false;
    const std::int64_t version = data_version();
    t.call_edits = changes_->call_edits;
    t.rollbacks = changes_->rollbacks;
    t.data_version = version;
    if (t.rebuild(*this, w)) {
      read = true;
      t.valid = data_version() == version;
    }
  }
  if (!read) {
    read_sums(*this, w, agent_id, out);
    return out;
  }
  changes_->calls_read_to = t.last_id();
  out.spent = t.spent();
  out.agent = t.agent(agent_id);
  return out;
}

std::vector<LedgerRow> Db::ledger_today() {
  auto s = prepare(
      "SELECT a.slug, c.model, count(*), SUM(c.tokens_in+c.tokens_out), SUM(c.cost) FROM calls c "
      "JOIN agents a ON a.id = c.agent_id WHERE c.day=? GROUP BY a.slug, c.model ORDER BY SUM(c.cost) DESC");
  s.bind_all(db::today());
  std::vector<LedgerRow> out;
  while (s.step()) out.push_back(LedgerRow{s.text(0), s.text(1), s.int64(2), s.int64(3), s.real(4)});
  return out;
}

void Db::record_saving(std::int64_t tolvet_id, double amount) {
  // NaN fails this comparison too.
  if (!(amount > 0)) return;
  run("INSERT INTO savings(tolvet_id,day,saved) VALUES(?,?,?) "
      "ON CONFLICT(tolvet_id,day) DO UPDATE SET saved=saved+excluded.saved",
      tolvet_id, db::today(), amount);
}

std::vector<Earning> Db::earnings(std::int64_t session_id) {
  return db::earnings_from(*this, session_id, std::numeric_limits<std::int64_t>::min());
}

std::optional<std::pair<std::int64_t, ChatItem>> Db::earned_add(std::int64_t agent_id, const Goods& goods) {
  if (goods.empty()) return std::nullopt;
  const std::int64_t session = current_session(agent_id);
  auto last = one<std::int64_t>("SELECT MAX(id) FROM messages WHERE session_id=?", session);
  if (!last) return std::nullopt;
  const std::string at = db::now();
  run("INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES(?,?,?,?)", session, *last,
      goods_text(goods), at);
  return std::pair{session, model::earned_item(*last, std::map<std::string, std::int64_t>(goods.begin(), goods.end()), at)};
}

}  // namespace tolvet
