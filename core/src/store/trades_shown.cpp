/*
 * Reads a settlement's pending trades into rows by column position, and sets the name shown with
 * one.
 */
#include "store/trades_shown.hpp"

#include "store/db.hpp"

namespace tolvet::db {

std::vector<ShownTrade> trades_shown(Db& db, std::int64_t tolvet_id) {
  std::vector<ShownTrade> out;
  // `pending_from` takes columns 0 to 8, so the two appended here are 9 and 10; a longer
  // kPendingColumns shifts both.
  auto q = db.prepare(std::string("SELECT ") + kPendingColumns +
                      ", with_name, made_at FROM trade_pending WHERE tolvet_id=? ORDER BY id");
  q.bind_all(tolvet_id);
  while (q.step()) out.push_back(ShownTrade{pending_from(q), q.text(9), q.text(10)});
  return out;
}

PendingTrade pending_from(const Stmt& q) {
  PendingTrade p;
  p.id = q.int64(0);
  // Any kind but "offer" reads as accept.
  p.kind = q.text(1) == "offer" ? PendingTrade::Kind::offer : PendingTrade::Kind::accept;
  p.tolvet_id = q.int64(2);
  p.offer_id = q.int64(3);
  p.to = q.text(4);
  // Unreadable goods text becomes empty goods.
  p.paid = read_goods(q.text(5)).value_or(Goods{});
  p.gets = read_goods(q.text(6)).value_or(Goods{});
  p.boot = q.text(7);
  p.unsure = q.int64(8) != 0;
  return p;
}

void trade_pending_name(Db& db, std::int64_t id, std::string_view name) {
  db.run("UPDATE trade_pending SET with_name=? WHERE id=?", std::string(name), id);
}

}  // namespace tolvet::db
