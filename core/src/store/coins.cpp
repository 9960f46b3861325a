// Coin awards: the savings of a done turn against its reference model, paid as coins once final.
#include "store/db.hpp"
#include "store/row.hpp"
#include "store/time.hpp"

#include <chrono>
#include <fmt/format.h>

namespace tolvet {

namespace {

constexpr const char* kAwardColumns =
    "SELECT id, tolvet_id, task_id, turn_id, coins, basis, status, created_at, final_by FROM coin_awards";
constexpr double kCoinsPerDollar = 100;
// An award priced on estimated costs waits this long before it is final.
constexpr std::chrono::seconds kPendingFor{86400};

}  // namespace

std::optional<CoinAward> Db::coins_for_turn(std::int64_t turn_id) {
  Tx tx(*this);
  std::int64_t task_id = 0, tolvet_id = 0;
  double credited = 0, saved = 0;
  bool estimated = false;
  std::string status;
  {
    auto s = prepare(
        "SELECT t.task_id, k.tolvet_id, t.credited, t.status, t.ref_cost, t.actual_cost, t.cost_estimated "
        "FROM turns t JOIN tasks k ON k.id=t.task_id WHERE t.id=?");
    s.bind_all(turn_id);
    if (!s.step()) throw db::no_rows();
    task_id = s.int64(0);
    tolvet_id = s.int64(1);
    credited = s.real(2);
    status = s.text(3);
    saved = s.real(4) - s.real(5);
    estimated = s.int64(6) != 0;
  }
  // Nothing written: the savepoint is released, not rolled back, since a rollback makes readers
  // that keep running sums of rows (the budget reading) read them afresh.
  if (status != "done" || !(credited > 0) || !(saved > 0)) {
    tx.keep_written();
    return std::nullopt;
  }

  const std::string basis = estimated ? "estimate" : "actual";
  const auto now = clock::now();
  run("INSERT OR IGNORE INTO coin_awards(tolvet_id, task_id, turn_id, coins, basis, status, saved, created_at, "
      "final_by) VALUES(?,?,?,?,?,'pending',?,?,?)",
      tolvet_id, task_id, turn_id, saved * kCoinsPerDollar, basis, saved, db::format_timestamp(now),
      db::format_timestamp(now + kPendingFor));
  if (changes() == 0) {
    tx.keep_written();
    return std::nullopt;
  }
  const std::int64_t id = last_insert_id();
  if (!estimated) coin_finalize(id);
  CoinAward award = coin_award(id);
  tx.commit();
  return award;
}

void Db::coin_finalize(std::int64_t award_id) {
  Tx tx(*this);
  const CoinAward a = coin_award(award_id);
  if (a.status == "final") return;
  const double saved = a.coins / kCoinsPerDollar;
  run("UPDATE coin_awards SET coins=?, saved=?, basis=?, status='final', final_at=? WHERE id=? AND status='pending'",
      a.coins, saved, a.basis, db::now(), a.id);
  // Only the call that made it final pays.
  if (changes() == 0) return;
  record_saving(a.tolvet_id, saved);
  award(a.tolvet_id, fmt::format("coins:{}", a.id), "coin", a.turn_id, a.coins);
  tx.commit();
}

std::uint64_t Db::coins_settle_due() {
  std::vector<std::int64_t> due;
  {
    auto s = prepare("SELECT id FROM coin_awards WHERE status='pending' AND final_by <= ?");
    s.bind_all(db::now());
    while (s.step()) due.push_back(s.int64(0));
  }
  for (auto id : due) coin_finalize(id);
  return due.size();
}

std::vector<CoinAward> Db::coins_pending(std::int64_t tolvet_id) {
  auto s = prepare(std::string(kAwardColumns) + " WHERE tolvet_id=? AND status='pending' ORDER BY id");
  s.bind_all(tolvet_id);
  std::vector<CoinAward> out;
  while (s.step()) out.push_back(work::coin_from(s));
  return out;
}

CoinAward Db::coin_award(std::int64_t award_id) {
  auto s = prepare(std::string(kAwardColumns) + " WHERE id=?");
  s.bind_all(award_id);
  if (!s.step()) throw db::no_rows();
  return work::coin_from(s);
}

}  // namespace tolvet
