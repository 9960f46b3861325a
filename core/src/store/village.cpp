// The village tables: goods, buildings, landmarks, finds, plantings and the growth record.
#include "store/db.hpp"
#include "store/time.hpp"

namespace tolvet {

// ---- Goods ----

Stock Db::stock(std::int64_t tolvet_id) {
  Stock s;
  s.tolvet_id = tolvet_id;
  {
    auto q = prepare("SELECT resource, amount FROM stock WHERE tolvet_id=?");
    q.bind_all(tolvet_id);
    while (q.step()) {
      auto name = q.text(0);
      auto amount = q.int64(1);
      // A good with a field of its own is written there, zero included; any other goes into
      // `other`, and only when its amount is not zero.
      if (auto* f = s.field(name)) *f = amount;
      else if (amount != 0) s.other[name] = amount;
    }
  }
  {
    // A comparison is 0 or 1 in SQLite, so each sum counts the plantings of that kind, ripe or
    // not. Without rows SUM gives NULL, which COALESCE turns into 0.
    auto q = prepare(
        "SELECT COALESCE(SUM(kind='grain'), 0), COALESCE(SUM(kind='tree'), 0) FROM plantings WHERE tolvet_id=?");
    q.bind_all(tolvet_id);
    if (q.step()) {
      s.grain = q.int64(0);
      s.tree = q.int64(1);
    }
  }
  {
    // One pass gives both sums: rows of other days yield NULL in the CASE, which SUM skips, so
    // they count only towards the total.
    auto q = prepare(
        "SELECT COALESCE(SUM(CASE WHEN day=?2 THEN saved END), 0.0), COALESCE(SUM(saved), 0.0) "
        "FROM savings WHERE tolvet_id=?1");
    q.bind_all(tolvet_id, db::today());
    if (q.step()) {
      s.saved_today = q.real(0);
      s.saved_total = q.real(1);
    }
  }
  return s;
}

// Unlike `stock`, keeps rows with a zero amount and reads neither plantings nor savings.
Goods Db::stores(std::int64_t tolvet_id) {
  Goods goods;
  auto q = prepare("SELECT resource, amount FROM stock WHERE tolvet_id=?");
  q.bind_all(tolvet_id);
  while (q.step()) goods[q.text(0)] = q.int64(1);
  return goods;
}

// A negative amount takes goods away. Nothing here checks that the stock covers it, so a caller
// that pays must do so first, as `stock_pay` does.
void Db::stock_add(std::int64_t tolvet_id, std::string_view resource, std::int64_t amount) {
  run("INSERT INTO stock(tolvet_id, resource, amount) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(tolvet_id, resource) DO UPDATE SET amount = amount + excluded.amount",
      tolvet_id, resource, amount);
}

// Pays all the items or none: false comes back before the first deduction, and an empty list
// counts as paid.
bool Db::stock_pay(std::int64_t tolvet_id, const std::vector<std::pair<std::string, std::int64_t>>& items) {
  if (items.empty()) return true;
  // A good named twice must be covered by the sum of its items, or the payment could take the
  // stock below zero.
  Goods due;
  // With 5 wood stored, items of 3 and 4 wood would each pass alone; the sum of 7 is what gets
  // refused.
  for (const auto& [name, amount] : items) due[name] += amount;
  // The stock is read inside the transaction, so the amounts checked are the ones the deductions
  // apply to.
  Tx tx(*this);
  const auto have = stock(tolvet_id);
  for (const auto& [name, amount] : items)
    if (have.get(name) < due[name]) return false;
  // Goes through the items, not `due`: a good named twice is taken in two steps that add up to the
  // sum checked above.
  for (const auto& [name, amount] : items) stock_add(tolvet_id, name, -amount);
  tx.commit();
  return true;
}

// ---- Buildings ----

std::int64_t Db::building_level(std::int64_t tolvet_id, std::string_view kind) {
  // A kind without a row is at level 0.
  return one<std::int64_t>("SELECT COALESCE((SELECT count FROM buildings WHERE tolvet_id=?1 AND kind=?2), 0)",
                           tolvet_id, kind)
      .value_or(0);
}

// The first raise inserts the row at level 1; each later one adds 1 to it.
void Db::building_raise(std::int64_t tolvet_id, std::string_view kind) {
  run("INSERT INTO buildings(tolvet_id, kind, count) VALUES(?1, ?2, 1) "
      "ON CONFLICT(tolvet_id, kind) DO UPDATE SET count = count + 1",
      tolvet_id, kind);
}

std::vector<Built> Db::built() {
  std::vector<Built> out;
  auto q = prepare("SELECT tolvet_id, kind, count FROM buildings WHERE count > 0");
  while (q.step()) out.push_back(Built{q.int64(0), q.text(1), q.int64(2)});
  return out;
}

// ---- Landmarks ----

void Db::landmark_add(std::int64_t tolvet_id, std::string_view landmark, std::string_view resource,
                      std::int64_t amount) {
  // Contributions add up per resource: 10 and then 5 leave one row of 15.
  run("INSERT INTO landmark_progress(tolvet_id, landmark, resource, amount) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(tolvet_id, landmark, resource) DO UPDATE SET amount = amount + excluded.amount",
      tolvet_id, landmark, resource, amount);
}

Goods Db::landmark_progress(std::int64_t tolvet_id, std::string_view landmark) {
  Goods goods;
  auto q = prepare("SELECT resource, amount FROM landmark_progress WHERE tolvet_id=? AND landmark=? AND amount > 0");
  q.bind_all(tolvet_id, landmark);
  while (q.step()) goods[q.text(0)] = q.int64(1);
  return goods;
}

void Db::landmark_clear(std::int64_t tolvet_id, std::string_view landmark) {
  run("DELETE FROM landmark_progress WHERE tolvet_id=? AND landmark=?", tolvet_id, landmark);
}

// ---- Finds ----

bool Db::find_add(std::int64_t tolvet_id, std::string_view find) {
  // A find the settlement already has is ignored, so its first time stays and `changes()` is 0;
  // true therefore means a new find. This relies on the table's unique key.
  run("INSERT OR IGNORE INTO finds(tolvet_id, find, at) VALUES(?,?,?)", tolvet_id, find, db::now());
  return changes() == 1;
}

std::vector<std::string> Db::finds(std::int64_t tolvet_id) {
  std::vector<std::string> out;
  // Times are in whole seconds, so rowid orders the finds made within the same second.
  auto q = prepare("SELECT find FROM finds WHERE tolvet_id=? ORDER BY at, rowid");
  q.bind_all(tolvet_id);
  while (q.step()) out.push_back(q.text(0));
  return out;
}

// ---- Placements ----

std::int64_t Db::placement_built(std::int64_t tolvet_id, std::string_view thing, std::optional<std::int64_t> agent_id,
                                 double x, double z, double rot) {
  run("INSERT INTO placements(tolvet_id, thing, agent_id, x, z, rot, status, created_at) "
      "VALUES(?,?,?,?,?,?,'built',?)",
      tolvet_id, thing, agent_id, x, z, rot, db::now());
  // Must come before any other insert on this connection, which would replace the id.
  return last_insert_id();
}

// ---- Plantings and growth ----

void Db::planting_add(std::int64_t tolvet_id, std::string_view kind) {
  run("INSERT INTO plantings(tolvet_id, kind, planted_at) VALUES(?, ?, ?)", tolvet_id, kind, db::now());
}

std::int64_t Db::planting_count(std::int64_t tolvet_id, std::string_view kind) {
  return one<std::int64_t>("SELECT COUNT(*) FROM plantings WHERE tolvet_id=? AND kind=?", tolvet_id, kind)
      .value_or(0);
}

std::vector<Planting> Db::plantings() {
  std::vector<Planting> out;
  auto q = prepare("SELECT id, tolvet_id, kind, growth FROM plantings ORDER BY id");
  while (q.step()) {
    Planting p{q.int64(0), q.int64(1), q.text(2), q.int64(3), 0};
    // The ripe mark is not stored with the planting but worked out from its kind at each read.
    p.ripe = ripe_mark(p.kind);
    out.push_back(std::move(p));
  }
  return out;
}

// Growth stops at the crop's ripe mark: with a mark of 10, growth 8 plus 5 gives 10, not 13.
// Plantings of a kind outside `village::CROPS` are not touched.
void Db::grow_crops(std::int64_t tolvet_id, std::int64_t amount) {
  for (const auto& crop : village::CROPS)
    run("UPDATE plantings SET growth = MIN(growth + ?2, ?3) WHERE tolvet_id=?1 AND kind=?4", tolvet_id, amount,
        ripe_mark(crop.id), crop.id);
}

std::vector<std::pair<village::Crop, std::int64_t>> Db::harvest_ripe_crops(std::int64_t tolvet_id) {
  // The caller turns the counts into goods, so a failure part-way must not leave plantings gone
  // without their harvest being reported.
  Tx tx(*this);
  std::vector<std::pair<village::Crop, std::int64_t>> out;
  for (const auto& crop : village::CROPS) {
    run("DELETE FROM plantings WHERE tolvet_id=? AND kind=? AND growth>=?", tolvet_id, crop.id, ripe_mark(crop.id));
    // `changes()` counts the rows of the delete just run, so it has to be read before the next
    // statement. Crops with nothing ripe are left out of the result.
    if (auto n = changes(); n >= 1) out.emplace_back(crop, n);
  }
  tx.commit();
  return out;
}

std::vector<std::pair<std::string, std::string>> Db::growth_history(std::int64_t tolvet_id, std::int64_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  // Newest day first, so the limit drops the oldest days; SQLite takes a negative limit as none.
  auto q = prepare("SELECT day, data FROM growth_days WHERE tolvet_id=? ORDER BY day DESC LIMIT ?");
  q.bind_all(tolvet_id, limit);
  while (q.step()) out.emplace_back(q.text(0), q.text(1));
  return out;
}

}  // namespace tolvet
