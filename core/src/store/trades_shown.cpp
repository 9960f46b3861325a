#include "store/trades_shown.hpp"

#include "store/db.hpp"

namespace tolvet::db {

std::vector<ShownTrade> trades_shown(Db& db, std::int64_t tolvet_id) {
  std::vector<ShownTrade> out;
  auto q = db.prepare(
      "SELECT id, kind, offer_id, friend, paid, gets, with_name, made_at FROM trade_pending "
      "WHERE tolvet_id=? ORDER BY id");
  q.bind_all(tolvet_id);
  while (q.step()) {
    ShownTrade t;
    t.id = q.int64(0);
    t.kind = q.text(1) == "offer" ? PendingTrade::Kind::offer : PendingTrade::Kind::accept;
    t.offer_id = q.int64(2);
    t.to = q.text(3);
    t.paid = read_goods(q.text(4)).value_or(Goods{});
    t.gets = read_goods(q.text(5)).value_or(Goods{});
    t.with = q.text(6);
    t.made_at = q.text(7);
    out.push_back(std::move(t));
  }
  return out;
}

void trade_pending_name(Db& db, std::int64_t id, std::string_view name) {
  db.run("UPDATE trade_pending SET with_name=? WHERE id=?", std::string(name), id);
}

}  // namespace tolvet::db
