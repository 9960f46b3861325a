// Roads between settlements, routes between agents, carts on their way and held trade offers.
#include "store/db.hpp"
#include "store/time.hpp"
#include "store/trades_shown.hpp"

#include <algorithm>

namespace tolvet {

namespace {

// An undirected pair as it is stored: (smaller id, larger id).
std::pair<std::int64_t, std::int64_t> pair_key(std::int64_t x, std::int64_t y) { return std::minmax(x, y); }

}  // namespace

// ---- Roads ----

std::vector<Road> Db::roads() {
  std::vector<Road> out;
  auto q = prepare(
      "SELECT r.a, r.b, r.uses, COALESCE(l.level, 0) FROM roads r "
      "LEFT JOIN road_levels l ON l.a = r.a AND l.b = r.b");
  while (q.step()) out.push_back(Road{q.int64(0), q.int64(1), q.int64(2), q.int64(3)});
  return out;
}

// The ids may come in either order. Each subselect falls back to 0, so the query yields exactly
// one row even for a pair never used or built, which then answers {0, 0}.
std::pair<std::int64_t, std::int64_t> Db::road_state(std::int64_t x, std::int64_t y) {
  auto [a, b] = pair_key(x, y);
  auto q = prepare(
      "SELECT COALESCE((SELECT uses FROM roads WHERE a=?1 AND b=?2), 0), "
      "COALESCE((SELECT level FROM road_levels WHERE a=?1 AND b=?2), 0)");
  // `?1` and `?2` each stand in both subselects, so two bound values fill all four places.
  q.bind_all(a, b);
  q.step();
  return {q.int64(0), q.int64(1)};
}

// Replaces the level rather than adding to it, and needs no row in `roads`; `roads()` lists the
// pair only once it has one.
void Db::set_road_level(std::int64_t x, std::int64_t y, std::int64_t level) {
  auto [a, b] = pair_key(x, y);
  run("INSERT INTO road_levels(a,b,level) VALUES(?,?,?) ON CONFLICT(a,b) DO UPDATE SET level=excluded.level", a, b,
      level);
}

// ---- Routes ----

void Db::traffic_use(std::int64_t x, std::int64_t y) {
  // An agent's traffic with itself is no route.
  if (x == y) return;
  auto [a, b] = pair_key(x, y);
  run("INSERT INTO traffic(a,b,uses) VALUES(?,?,1) ON CONFLICT(a,b) DO UPDATE SET uses=uses+1", a, b);
}

// The busiest routes first; routes with equal uses come in no fixed order. SQLite takes a negative
// limit as no limit.
std::vector<Route> Db::routes(std::int64_t limit) {
  std::vector<Route> out;
  auto q = prepare("SELECT a,b,uses FROM traffic ORDER BY uses DESC LIMIT ?");
  q.bind_all(limit);
  while (q.step()) out.push_back(Route{q.int64(0), q.int64(1), q.int64(2)});
  return out;
}

// Hands the routes of `from` over to `to`, adding uses where both knew the same agent. With from=5
// and to=2, the rows (2,5,4), (5,9,3) and (2,9,1) end as the single row (2,9,4).
void Db::move_routes(std::int64_t from, std::int64_t to) {
  // The routes are deleted before they are added again: a failure part-way must not lose them.
  Tx tx(*this);
  // Read in full first, and the query closed by its scope, before the same rows are deleted.
  std::vector<Route> moving;
  {
    auto q = prepare("SELECT a,b,uses FROM traffic WHERE a=?1 OR b=?1");
    q.bind_all(from);
    while (q.step()) moving.push_back(Route{q.int64(0), q.int64(1), q.int64(2)});
  }
  run("DELETE FROM traffic WHERE a=?1 OR b=?1", from);
  for (const auto& r : moving) {
    const auto other = r.a == from ? r.b : r.a;
    // The route between the two would now join `to` to itself, so its uses are dropped.
    if (other == to) continue;
    auto [a, b] = pair_key(to, other);
    run("INSERT INTO traffic(a,b,uses) VALUES(?,?,?) ON CONFLICT(a,b) DO UPDATE SET uses=uses+excluded.uses", a, b,
        r.uses);
  }
  tx.commit();
}

// ---- Carts ----

std::int64_t Db::cart_add(std::int64_t from, std::int64_t to, std::string_view goods_json, std::int64_t left_at,
                          std::int64_t arrives_at) {
  // `delivered` is left at its default of 0, which is what makes `carts()` list the new cart.
  run("INSERT INTO carts(from_tolvet, to_tolvet, goods, left_at, arrives_at) VALUES(?,?,?,?,?)", from, to,
      goods_json, left_at, arrives_at);
  return last_insert_id();
}

std::vector<Cart> Db::carts() {
  std::vector<Cart> out;
  auto q = prepare(
      "SELECT id, from_tolvet, to_tolvet, goods, left_at, arrives_at FROM carts WHERE delivered=0 ORDER BY arrives_at");
  // Goods that cannot be read become an empty load, so the cart still shows and arrives.
  while (q.step())
    out.push_back(Cart{q.int64(0), q.int64(1), q.int64(2), read_goods(q.text(3)).value_or(Goods{}), q.int64(4),
                       q.int64(5)});
  return out;
}

// ---- Trade escrow ----

void Db::escrow_hold(std::int64_t offer_id, std::int64_t tolvet_id, const Goods& goods, const Goods& want) {
  // `offer_id` is the primary key: holding the same offer again overwrites the earlier entry.
  run("INSERT OR REPLACE INTO trade_escrow(offer_id, tolvet_id, goods, want) VALUES(?,?,?,?)", offer_id, tolvet_id,
      goods_text(goods), goods_text(want));
}

std::optional<Escrow> Db::escrow_take(std::int64_t offer_id) {
  // Read and delete together: the entry is answered exactly when it is removed.
  Tx tx(*this);
  std::optional<Escrow> entry;
  {
    auto q = prepare("SELECT tolvet_id, goods, want FROM trade_escrow WHERE offer_id=?");
    q.bind_all(offer_id);
    // An unknown or already taken offer gives none; nothing has been written, so there is nothing
    // to commit.
    if (!q.step()) return std::nullopt;
    // Unreadable `goods` turn into an empty load, while an unreadable `want` is passed on as none.
    entry = Escrow{q.int64(0), read_goods(q.text(1)).value_or(Goods{}), read_goods(q.text(2))};
  }
  run("DELETE FROM trade_escrow WHERE offer_id=?", offer_id);
  tx.commit();
  return entry;
}

// ---- Trade receipts ----

void Db::receipt_hold(const Receipt& r) {
  run("INSERT OR REPLACE INTO trade_receipts(offer_id, tolvet_id, goods, construction) VALUES(?,?,?,?)", r.offer_id,
      r.tolvet_id, goods_text(r.goods), r.construction ? 1 : 0);
}

std::vector<Receipt> Db::receipts() {
  std::vector<Receipt> out;
  auto q = prepare("SELECT offer_id, tolvet_id, goods, construction FROM trade_receipts ORDER BY offer_id");
  while (q.step()) out.push_back(Receipt{q.int64(0), q.int64(1), read_goods(q.text(2)).value_or(Goods{}), q.int64(3) != 0});
  return out;
}

// True only if a receipt was there, so a second drop of the same offer answers false.
bool Db::receipt_drop(std::int64_t offer_id) {
  run("DELETE FROM trade_receipts WHERE offer_id=?", offer_id);
  return changes() > 0;
}

// ---- Pending trades ----

namespace {

// The unique index `trade_pending_accept` covers only rows whose kind is the text 'accept', so
// this spelling must match the schema.
const char* kind_text(PendingTrade::Kind kind) { return kind == PendingTrade::Kind::offer ? "offer" : "accept"; }

}  // namespace

// Takes the payment and records the trade in one transaction, so goods never leave the stock
// without a row that tells where they went. Answers none, with nothing recorded, when the stock
// cannot pay. A second acceptance of the same offer breaks the unique index, and its payment is
// not committed either.
std::optional<std::int64_t> Db::trade_pending_pay(const PendingTrade& p) {
  Tx tx(*this);
  std::vector<std::pair<std::string, std::int64_t>> items(p.paid.begin(), p.paid.end());
  if (!stock_pay(p.tolvet_id, items)) return std::nullopt;
  run("INSERT INTO trade_pending(kind, tolvet_id, offer_id, friend, paid, gets, boot, unsure, made_at) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      kind_text(p.kind), p.tolvet_id, p.offer_id, p.to, goods_text(p.paid), goods_text(p.gets), p.boot,
      p.unsure ? 1 : 0, db::now());
  const std::int64_t id = last_insert_id();
  tx.commit();
  return id;
}

std::vector<PendingTrade> Db::trades_pending() {
  std::vector<PendingTrade> out;
  // `kPendingColumns` and `pending_from` belong together: the reader relies on what this list
  // selects, so change both at once.
  auto q = prepare(std::string("SELECT ") + db::kPendingColumns + " FROM trade_pending ORDER BY id");
  while (q.step()) out.push_back(db::pending_from(q));
  return out;
}

std::optional<PendingTrade> Db::trade_pending_take(std::int64_t id) {
  // Read and delete together: the trade is answered exactly when it is removed.
  Tx tx(*this);
  std::optional<PendingTrade> entry;
  {
    auto q = prepare(std::string("SELECT ") + db::kPendingColumns + " FROM trade_pending WHERE id=?");
    q.bind_all(id);
    // None tells the caller that the trade was already settled or never existed, so its goods must
    // not be paid out again.
    if (!q.step()) return std::nullopt;
    entry = db::pending_from(q);
  }
  run("DELETE FROM trade_pending WHERE id=?", id);
  tx.commit();
  return entry;
}

// An id that is no longer pending matches no row and changes nothing.
void Db::trade_pending_unsure(std::int64_t id) { run("UPDATE trade_pending SET unsure=1 WHERE id=?", id); }

}  // namespace tolvet
