// Roads between settlements and the carts on them.
#include "village/roads.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "store/work.hpp"
#include "village/helpers.hpp"
#include "village/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace tolvet::village {

namespace {

// The uses are the road's total so far, not those since its last level. The entry at index n
// describes the step from level n to n+1: a road at level 1 needs 60 uses in all, and the step
// costs 4 stone and 2 lumber.
struct Level {
  std::int64_t uses;
  std::int64_t stone;
  std::int64_t lumber;
};
// The road's levels 1 to 3: the uses each needs and what raising it costs the sender.
constexpr std::array<Level, 3> kLevels{{{15, 2, 0}, {60, 4, 2}, {150, 8, 4}}};

// The only goods send_cart accepts; one good outside this list refuses the whole load.
constexpr std::string_view kCartGoods[] = {"hay",   "egg",   "flax",  "fish",   "rope",    "wool",
                                           "stone", "wheat", "plank", "flour",  "cloth",   "bread",
                                           "lumber", "feather", "cut_stone", "seed_grain", "smoked_fish"};

// Departure and arrival times are stored with the cart and compared with a later reading of this
// same clock, so both must keep this unit.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
}

// The pointer leads into the given vector, which must stay alive and unchanged while it is used.
// send_cart also computes the town's position in the list from it.
const TolvetRow* find(const std::vector<TolvetRow>& towns, std::int64_t id) {
  auto it = std::find_if(towns.begin(), towns.end(), [&](const TolvetRow& r) { return r.id == id; });
  return it == towns.end() ? nullptr : &*it;
}

}  // namespace

// The distance is lengthened by 6 percent and covered at 6 units a second, and the fraction of a
// millisecond is cut off: 100 units take 17666 ms.
std::int64_t travel_ms(double distance) { return static_cast<std::int64_t>(distance * 1.06 / 6.0 * 1000.0); }

void cross_road(const Tolvet& t, std::int64_t from, std::int64_t to, std::string_view text) {
  // Plain names rather than a structured binding: clang before 16 cannot capture one in a lambda.
  const std::int64_t a = std::min(from, to);
  // A road is stored once with the smaller id first, so messages from 7 to 3 and from 3 to 7 both
  // wear the row (3, 7).
  const std::int64_t b = std::max(from, to);
  const std::string print = work::fingerprint(text);
  in_transaction(t, [&](Db& db) {
    db.run("INSERT INTO roads(a,b,uses) VALUES(?,?,1) ON CONFLICT(a,b) DO UPDATE SET uses=uses+1", a, b);
    // Prints are kept for each direction. A text already sent this way is ignored by the insert
    // and leaves the change count at 0, so no other write may come between this line and the check
    // below.
    db.run("INSERT OR IGNORE INTO road_prints(from_id, to_id, print) VALUES(?,?,?)", from, to, print);
    if (db.changes() > 0 && work::is_meaningful_message(text)) db.stock_add(from, "stone", 1);
    // Read after the count and the stone above, so this crossing can reach the threshold and its
    // stone can help pay for the step.
    const auto [uses, level] = db.road_state(from, to);
    // Keeps the index inside the table; a road at level 3 has no further step.
    if (level < 0 || level >= static_cast<std::int64_t>(kLevels.size())) return;
    const Level& next = kLevels[static_cast<std::size_t>(level)];
    if (uses < next.uses) return;
    // If the sender can't pay, the level stays. The uses remain above the threshold, so each later
    // crossing tries again, at the cost of whoever sends that message.
    if (db.stock_pay(from, {{"stone", next.stone}, {"lumber", next.lumber}})) db.set_road_level(from, to, level + 1);
  });
}

Cart send_cart(const Tolvet& t, std::int64_t from, std::int64_t to, const std::map<std::string, std::int64_t>& goods) {
  Cart cart = in_transaction(t, [&](Db& db) {
    const std::vector<TolvetRow> towns = db.tolvets();
    const TolvetRow* sender = find(towns, from);
    const TolvetRow* receiver = find(towns, to);
    if (!sender || !receiver) throw Error("there's no such wendle");
    if (from == to) throw Error("a cart needs somewhere else to go");
    const auto place = [&](const TolvetRow* r) { return r - towns.data(); };
    // Neighbours are towns next to each other in the order of db.tolvets(), however far apart on
    // the map. Positions 2 and 3 need no road, while 2 and 4 need a row in roads.
    const bool neighbours = std::abs(place(sender) - place(receiver)) == 1;
    const auto [a, b] = std::minmax(from, to);
    if (!neighbours && !db.one<std::int64_t>("SELECT 1 FROM roads WHERE a=? AND b=?", a, b))
      throw Error(fmt::format("there's no road from {} to {} yet", sender->name, receiver->name));
    if (db.building_level(from, "market_square") < 1)
      throw Error(fmt::format("carts leave from a market square; {} has none", sender->name));
    // Amounts below 1 are dropped, not refused, so zero or negative amounts never reach the
    // payment. A load of nothing else ends up empty and is refused as such.
    Goods load;
    for (const auto& [good, amount] : goods)
      if (amount >= 1) load[good] = amount;
    if (load.empty()) throw Error("load the cart first");
    for (const auto& [good, amount] : load)
      if (std::find(std::begin(kCartGoods), std::end(kCartGoods), good) == std::end(kCartGoods))
        throw Error(fmt::format("a cart can't carry {}", good));
    std::int64_t total = 0;
    // With 12 hay and 9 wool, the sum reaches 21 on the second good and the cart is refused.
    for (const auto& [good, amount] : load) {
      // Each amount is checked before it is added, so the sum never overflows.
      if (amount > kCartLoad || (total += amount) > kCartLoad)
        throw Error(fmt::format("a cart carries {} goods at most", kCartLoad));
    }
    std::vector<std::pair<std::string, std::int64_t>> costs(load.begin(), load.end());
    // The payment comes after every other check, so a refused cart takes nothing from the stores.
    if (!db.stock_pay(from, costs)) throw Error(fmt::format("{} hasn't that much in store", sender->name));
    const double distance = std::hypot(sender->x - receiver->x, sender->z - receiver->z);
    Cart c;
    c.from = from;
    c.to = to;
    c.goods = load;
    c.left_at = now_ms();
    c.arrives_at = c.left_at + travel_ms(distance);
    c.id = db.cart_add(from, to, goods_text(load), c.left_at, c.arrives_at);
    return c;
  });
  t.emit(ev::Roads{});
  return cart;
}

std::uint64_t deliver_carts(const Tolvet& t) {
  // One reading of the time decides for all carts in this run.
  const std::int64_t now = now_ms();
  std::vector<Cart> due;
  for (Cart& c : t.db()->carts())
    if (c.arrives_at <= now) due.push_back(std::move(c));
  std::uint64_t delivered = 0;
  for (const Cart& c : due) {
    // The mark and the unloading land together, and only the caller that marks the cart unloads
    // it: two snapshots at once never deliver one cart twice.
    in_transaction(t, [&](Db& db) {
      db.run("UPDATE carts SET delivered=1 WHERE id=? AND delivered=0", c.id);
      if (db.changes() == 0) return;
      for (const auto& [good, amount] : c.goods) db.stock_add(c.to, good, amount);
      ++delivered;
    });
  }
  if (delivered > 0) t.emit(ev::Roads{});
  return delivered;
}

}  // namespace tolvet::village
