/*
 * Carries one chosen project per settlement from choice to completion: a row in construction names
 * the thing, deliveries pile up as landmark progress, and advance moves spare goods from the
 * stores into it, crafting some shortages first. Buildings, landmarks, land and decorations must
 * be placed before anything is delivered, while items go ahead without a site. The public steps
 * that change a project hold the settlement lock around their transactions and emit Roads after
 * unlocking. A linked plan is kept in step: built on completion, planned again when the project is
 * dropped, and carrying the waiting text in between.
 */
#include "village/construction.hpp"

#include "base/error.hpp"
#include "store/row.hpp"
#include "store/time.hpp"
#include "village/actions.hpp"
#include "village/catalogue.hpp"
#include "village/helpers.hpp"
#include "village/spots.hpp"
#include "village/view.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tolvet::construction {

namespace {

// Crafting looks far enough to bake bread from flour it first mills from wheat.
constexpr int kCraftDepth = 3;
// Only these goods are ever crafted for a construction; cloth comes from wool, never from flax.
constexpr std::array<std::string_view, 7> kCraftable = {"plank", "cut_stone", "flour", "rope",
                                                        "cloth", "bread",     "smoked_fish"};

// Things that stand in the village need a site before anything is taken for them.
bool needs_site(economy::ThingKind kind) {
  using economy::ThingKind;
  // Items are absent because advance puts them in the stores. Starters and charters are absent
  // too, as choose_construction refuses both.
  return kind == ThingKind::building || kind == ThingKind::landmark || kind == ThingKind::land ||
         kind == ThingKind::decoration;
}

// The stored construction without its waiting text (below).
std::optional<Construction> stored(Db& db, std::int64_t town);

// A good with no entry counts as 0, so a cost line nothing was delivered for is still missing in
// full.
std::int64_t amount_in(const Goods& goods, std::string_view good) {
  auto it = goods.find(good);
  return it == goods.end() ? 0 : it->second;
}

// "a Carpenter's Bench", "a Carpenter's Bench and a Quarry", "a Ropewalk, a Dock and a Quarry".
std::string needed_list(const std::vector<std::string_view>& makers) {
  std::string out;
  for (std::size_t i = 0; i < makers.size(); ++i) {
    if (i > 0) out += i + 1 == makers.size() ? " and " : ", ";
    out += fmt::format("a {}", economy::name_of(makers[i]));
  }
  return out;
}

// The buildings the village lacks for the goods of a thing's cost that the stores cannot cover (less
// what was delivered already), in cost order, each once: without them those goods never come.
std::vector<std::string_view> missing_makers(Db& db, std::int64_t town, const economy::Thing& thing,
                                             const Goods& progress) {
  std::vector<std::string_view> makers;
  std::optional<Stock> stock;  // read once, when a good with a maker is missing
  for (const auto& [good, amount] : thing.cost) {
    const std::int64_t delivered = amount_in(progress, good);
    if (delivered >= amount) continue;
    const std::optional<std::string_view> maker = economy::maker_of(good);
    // Two goods from the same workshop name it once, and a good without a maker adds nothing.
    if (!maker || std::find(makers.begin(), makers.end(), *maker) != makers.end()) continue;
    if (!stock) stock = db.stock(town);
    // The whole stock is compared here, not what spare leaves. With a cost of 10 and 4 delivered,
    // a stock of 6 covers the rest and no building is named, even if a reserve holds those 6 back.
    if (stock->get(good) < amount - delivered && !village::has(db, town, *maker)) makers.push_back(*maker);
  }
  return makers;
}

// What the construction waits for: its site, else the goods still missing, followed by the
// buildings that make the goods the stores cannot cover while the village has none, for which
// it would otherwise wait without end.
std::optional<std::string> waiting_for(Db& db, std::int64_t town, const economy::Thing& thing, bool placed,
                                       const Goods& progress) {
  // The site comes before the goods because advance delivers nothing to an unplaced thing, so a
  // list of missing goods would mislead.
  if (needs_site(thing.kind) && !placed) return "place it in the village first";
  std::vector<std::string> missing;
  for (const auto& [good, amount] : thing.cost) {
    const std::int64_t delivered = amount_in(progress, good);
    if (delivered < amount) missing.push_back(fmt::format("{} {}", amount - delivered, good));
  }
  // Everything is delivered, so there is no waiting text. Otherwise a cost of 10 plank with 4
  // delivered reads "waiting for 6 plank", with any lacking buildings added after a semicolon.
  if (missing.empty()) return std::nullopt;
  std::string text = "waiting for " + fmt::format("{}", fmt::join(missing, ", "));
  const std::vector<std::string_view> makers = missing_makers(db, town, thing, progress);
  if (!makers.empty()) text += "; needs " + needed_list(makers);
  return text;
}

// Crafts `count` of a good at the village's workshops from what is spare, making missing inputs
// first while depth lasts. Does nothing for a good that is not crafted for constructions or whose
// workshop the village lacks.
void craft_for(Db& db, std::int64_t town, std::string_view good, std::int64_t count, int depth, bool& changed) {
  if (std::find(kCraftable.begin(), kCraftable.end(), good) == kCraftable.end()) return;
  if (depth <= 0 || count <= 0) return;
  // The recipe is looked up by the good's own id, so each entry of kCraftable is only useful while
  // a recipe carries that same id.
  const economy::Recipe* recipe = economy::recipe(good);
  if (!recipe || !village::has(db, town, recipe->at)) return;
  // The first line of the recipe's yield is taken as the amount of this good per run. The floor of
  // 1 keeps the division below from dividing by zero.
  const std::int64_t per = recipe->gives.empty() ? 1 : std::max<std::int64_t>(recipe->gives.front().second, 1);
  // Rounds up to whole runs: 5 wanted at 2 per run is (5 + 1) / 2 = 3 runs, which leaves one over
  // in the stores.
  std::int64_t runs = (count + per - 1) / per;
  for (const auto& [input, q] : recipe->takes) {
    // Only the shortfall of an input is made, one level down. Bread starts at depth 3 and flour is
    // tried at depth 2; wheat then stops at the kCraftable check.
    const std::int64_t missing = runs * q - spare(db, town, input);
    if (missing > 0) craft_for(db, town, input, missing, depth - 1, changed);
  }
  // Spare amounts are read again, since the calls above may have made inputs or used some up. The
  // scarcest input sets the limit: 3 runs at 2 each with 5 spare become 2, so a partial batch is
  // made rather than none.
  for (const auto& [input, q] : recipe->takes) runs = std::min(runs, spare(db, town, input) / std::max<std::int64_t>(q, 1));
  if (runs < 1) return;
  village::craft(db, town, recipe->id, runs);
  // Set but never cleared here, so one flag gathers the result of the nested calls and of every
  // cost line in advance.
  changed = true;
}

// Drops the settlement's construction, giving back what was delivered. Whether there was one.
bool abandon(Db& db, std::int64_t town) {
  Tx tx(db);
  const std::optional<Construction> current = stored(db, town);
  if (!current) return false;
  // The progress is read from the database because stored leaves coin entries out of its copy.
  // Testing that copy would miss a project that has received nothing but coins.
  if (!db.landmark_progress(town, current->thing).empty()) village::withdraw(db, town, current->thing);
  // Limited to a row that is still a site, so a placement already marked built is not removed. The
  // plan below is likewise reopened only from approved.
  if (current->placement) db.run("DELETE FROM placements WHERE id=? AND status='site'", current->placement->id);
  if (current->plan_id)
    db.run("UPDATE plans SET status='planned', waiting=NULL WHERE id=? AND status='approved'", *current->plan_id);
  db.run("DELETE FROM construction WHERE tolvet_id=?", town);
  tx.commit();
  return true;
}

// One attempt in a transaction of its own. It takes no lock itself; the callers here already hold
// the settlement lock.
Advance advance_now(const Tolvet& t, std::int64_t town) {
  return village::in_transaction(t, [&](Db& db) { return advance(db, town); });
}

}  // namespace

// The cost goes out as an array of pairs, which keeps the catalogue's order, while progress is an
// object keyed by good. Absent optionals become null, so the keys are present either way.
void to_json(Json& j, const Construction& c) {
  Json cost = Json::array();
  for (const auto& [good, amount] : c.cost) cost.push_back(Json::array({good, amount}));
  Json progress = Json::object();
  for (const auto& [good, amount] : c.progress) progress[good] = amount;
  j = Json{{"thing", c.thing},
           {"placement", c.placement ? Json(*c.placement) : Json(nullptr)},
           {"progress", std::move(progress)},
           {"cost", std::move(cost)},
           {"waiting", c.waiting ? Json(*c.waiting) : Json(nullptr)},
           {"plan_id", c.plan_id ? Json(*c.plan_id) : Json(nullptr)}};
}

namespace {

// The settlement's construction as stored, without what it waits for: for the steps that only
// move goods, where the waiting text would be read for nothing.
std::optional<Construction> stored(Db& db, std::int64_t town) {
  Construction c;
  std::optional<std::int64_t> site;
  {
    // The block ends the statement before the placement and the progress are read below.
    auto s = db.prepare("SELECT thing, placement_id, plan_id FROM construction WHERE tolvet_id=?");
    s.bind_all(town);
    if (!s.step()) return std::nullopt;
    db::Row row(s);
    c.thing = row.text("thing");
    site = row.opt_int64("placement_id");
    c.plan_id = row.opt_int64("plan_id");
  }
  const economy::Thing* thing = economy::thing(c.thing);
  if (!thing) throw Error(fmt::format("unknown project {}", c.thing));
  if (site) {
    // A site whose row is gone reads as no site: the construction waits to be placed again.
    try {
      c.placement = placement(db, *site);
    } catch (const std::exception&) {
      c.placement.reset();
    }
  }
  // Goods whose id starts with "coin" are left out of the progress, so neither the waiting text
  // nor the JSON shows them as delivered.
  for (const auto& [good, amount] : db.landmark_progress(town, c.thing))
    if (!good.starts_with("coin")) c.progress.emplace(good, amount);
  for (const auto& [good, amount] : thing->cost) c.cost.emplace_back(std::string(good), amount);
  return c;
}

}  // namespace

std::optional<Construction> construction(Db& db, std::int64_t town) {
  std::optional<Construction> c = stored(db, town);
  // The catalogue pointer is not null here, because stored has already thrown for an id the
  // catalogue lacks.
  if (c) c->waiting = waiting_for(db, town, *economy::thing(c->thing), c->placement.has_value(), c->progress);
  return c;
}

std::optional<Construction> construction(const Tolvet& t, std::int64_t town) { return construction(*t.db(), town); }

namespace {

// The plan being built takes the construction's waiting text as it reads now, so the board follows
// its site at once instead of at the next attempt. The construction as it reads, none when there is none.
std::optional<Construction> note_waiting(Db& db, std::int64_t town) {
  std::optional<Construction> c = construction(db, town);
  if (c && c->plan_id)
    db.run("UPDATE plans SET waiting=? WHERE id=? AND status='approved'", c->waiting, *c->plan_id);
  return c;
}

}  // namespace

// What construction may take of a good: the stock less the larger of the fixed reserve and the
// percentage reserve, never below 0. Without a reserve row the whole stock is spare.
std::int64_t spare(Db& db, std::int64_t town, std::string_view resource) {
  const std::int64_t have = db.stock(town).get(resource);
  std::int64_t keep = 0;
  auto s = db.prepare("SELECT fixed, percent FROM reserves WHERE tolvet_id=? AND resource=?");
  s.bind_all(town, resource);
  if (s.step()) {
    db::Row row(s);
    // The share is of the stock held now and rounds up in favour of the reserve. With 50 held, 25
    // percent is 12.5 and keeps 13; next to a fixed 10 the larger 13 wins, leaving 37 spare.
    const double share = std::ceil(row.real("percent") * static_cast<double>(have) / 100.0);
    std::int64_t by_share = 0;
    // Converting a double beyond the integer range is undefined, so a share close to that limit is
    // pinned to the largest value instead.
    if (share >= 9.2e18) by_share = std::numeric_limits<std::int64_t>::max();
    else if (share > 0) by_share = static_cast<std::int64_t>(share);
    keep = std::max(row.int64("fixed"), by_share);
  }
  // A reserve never lets construction take more than the stores hold.
  keep = std::max<std::int64_t>(keep, 0);
  return have > keep ? have - keep : 0;
}

// One attempt at the open project. It delivers what it can of each cost line, and only a fully
// covered cost completes the thing. With no project, or with a site still to be chosen, it returns
// with neither flag set.
Advance advance(Db& db, std::int64_t town) {
  Tx tx(db);
  Advance out;
  const std::optional<Construction> current = stored(db, town);
  if (!current) return out;
  const economy::Thing* thing = economy::thing(current->thing);
  if (!thing) throw Error("unknown project");
  if (needs_site(thing->kind) && !current->placement) return out;

  for (const auto& [good, amount] : thing->cost) {
    // With a cost of 10 and 4 delivered, 6 are needed. If 2 are spare, crafting is asked for the
    // other 4, and whatever is then spare, up to 6, is taken.
    const std::int64_t need = amount - amount_in(current->progress, good);
    if (need < 1) continue;
    if (const std::int64_t short_by = need - spare(db, town, good); short_by > 0)
      craft_for(db, town, good, short_by, kCraftDepth, out.changed);
    // Read again after crafting, which may have added this good. Crafting for one line can also
    // use goods a later line wants, so each line looks at the stores afresh in cost order.
    const std::int64_t have = spare(db, town, good);
    if (have <= 0) continue;
    const std::int64_t take = std::min(have, need);
    // Taking the goods and recording their delivery go together.
    db.stock_add(town, good, -take);
    db.landmark_add(town, thing->id, good, take);
    out.changed = true;
  }

  // Read back from the database, because current was loaded before the deliveries above.
  const Goods delivered = db.landmark_progress(town, thing->id);
  const bool complete = std::all_of(thing->cost.begin(), thing->cost.end(),
                                    [&](const economy::Amount& line) { return amount_in(delivered, line.first) >= line.second; });
  if (!complete) {
    // Partial deliveries are kept, so the next attempt continues from them.
    tx.commit();
    return out;
  }
  // Progress is stored by settlement and thing, not by project. Left in place, it would count
  // towards the next build of the same thing.
  db.landmark_clear(town, thing->id);
  // An item also enters the stores as a good under its own id; the building count below goes up
  // for every kind.
  if (thing->kind == economy::ThingKind::item) db.stock_add(town, thing->id, 1);
  db.building_raise(town, thing->id);
  if (current->placement) db.run("UPDATE placements SET status='built' WHERE id=?", current->placement->id);
  if (current->plan_id)
    db.run("UPDATE plans SET status='built', waiting=NULL, done_at=? WHERE id=?", db::now(), *current->plan_id);
  db.run("DELETE FROM construction WHERE tolvet_id=?", town);
  tx.commit();
  // Finishing counts as a change even if this attempt took no goods, so a caller that tests only
  // changed still announces it.
  out.finished = out.changed = true;
  return out;
}

bool advance_construction(const Tolvet& t, std::int64_t town) {
  auto serial = village::settlement_lock(t, town);
  const Advance a = advance_now(t, town);
  // A finished project needs no note, since advance has already cleared its plan's waiting text.
  // An attempt that moved nothing skips the write as well.
  if (a.changed && !a.finished) village::in_transaction(t, [&](Db& db) { note_waiting(db, town); });
  serial.unlock();
  if (a.changed) t.emit(ev::Roads{});
  return a.finished;
}

std::optional<Construction> choose_construction(const Tolvet& t, std::int64_t town, std::string_view thing_id,
                                                std::optional<std::int64_t> plan_id) {
  const economy::Thing* thing = economy::thing(thing_id);
  if (!thing) throw Error(fmt::format("there's no {} to build", thing_id));
  if (thing->kind == economy::ThingKind::starter)
    throw Error(fmt::format("every village has its {} already", thing->name));
  if (thing->kind == economy::ThingKind::charter) throw Error("a charter is given to one of your other villages");

  auto serial = village::settlement_lock(t, town);
  if (std::optional<Construction> current = construction(t, town)) {
    if (current->thing == thing->id) {
      // Choosing the same thing again keeps its site and deliveries. A plan is attached only when
      // the project has none, so an existing link is not replaced.
      if (current->plan_id || !plan_id) return current;
      auto db = t.db();
      db->run("UPDATE construction SET plan_id=? WHERE tolvet_id=?", *plan_id, town);
      return construction(*db, town);
    }
    // The old one is given up even when the new choice is refused below.
    village::in_transaction(t, [&](Db& db) { abandon(db, town); });
    t.emit(ev::Roads{});
  }
  village::in_transaction(t, [&](Db& db) {
    // The check runs in the same transaction as the insert and after the old project was dropped,
    // whose returned goods are back by then.
    if (auto why = village::not_yet(db, town, *thing)) throw Error(*why);
    db.run("INSERT INTO construction(tolvet_id, thing, placement_id, started_at, plan_id) VALUES(?,?,NULL,?,?)", town,
           thing->id, db::now(), plan_id);
  });
  advance_now(t, town);
  // Empty when the attempt above already finished the thing, as an item with its whole cost spare
  // can.
  std::optional<Construction> chosen = construction(t, town);
  serial.unlock();
  t.emit(ev::Roads{});
  return chosen;
}

// Tells why a thing cannot get going, without changing anything: first what not_yet reports, then
// the lacking makers. None for an unknown id, which is not treated as an error here.
std::optional<std::string> held_back(const Tolvet& t, std::int64_t town, std::string_view thing_id) {
  const economy::Thing* thing = economy::thing(thing_id);
  if (!thing) return std::nullopt;
  auto db = t.db();
  if (std::optional<std::string> why = village::not_yet(*db, town, *thing)) return why;
  // Empty progress means the full cost is weighed against the stores, as for a project not yet
  // begun.
  const std::vector<std::string_view> makers = missing_makers(*db, town, *thing, Goods{});
  if (makers.empty()) return std::nullopt;
  return fmt::format("the {} needs {}", thing->name, needed_list(makers));
}

Construction place_construction(const Tolvet& t, std::int64_t town, double x, double z, double rot) {
  auto serial = village::settlement_lock(t, town);
  // This snapshot is taken before the site is set or moved. It is what the caller gets if the
  // attempt below finishes the project, because the construction row is gone by then.
  const Construction before = village::in_transaction(t, [&](Db& db) {
    std::optional<Construction> current = construction(db, town);
    if (!current) throw Error("choose something to build first");
    if (current->placement) {
      // A project that already has a site keeps its placement row and is only moved; no second
      // site is inserted.
      relocate(db, town, current->placement->id, x, z, rot);
      return *current;
    }
    const economy::Thing* thing = economy::thing(current->thing);
    if (!thing) throw Error("unknown project");
    if (!needs_site(thing->kind))
      throw Error(fmt::format("the {} goes in the stores; it doesn't need a place", village::lower(thing->name)));
    if (auto problem = placement_problem(db, town, thing->id, std::nullopt, x, z)) throw Error(*problem);
    db.run("INSERT INTO placements(tolvet_id, thing, x, z, rot, status, created_at) VALUES(?,?,?,?,?,'site',?)", town,
           thing->id, x, z, rot, db::now());
    // The id must be taken before any other insert on this connection, or the project would point
    // at the wrong row.
    db.run("UPDATE construction SET placement_id=? WHERE tolvet_id=?", db.last_insert_id(), town);
    return *current;
  });
  const Advance a = advance_now(t, town);
  // Done even when no goods moved, since gaining a site changes the waiting text by itself.
  std::optional<Construction> now = village::in_transaction(t, [&](Db& db) { return note_waiting(db, town); });
  serial.unlock();
  t.emit(ev::Roads{});
  return now && !a.finished ? *now : before;
}

void abandon_construction(const Tolvet& t, std::int64_t town) {
  auto serial = village::settlement_lock(t, town);
  const bool dropped = village::in_transaction(t, [&](Db& db) { return abandon(db, town); });
  serial.unlock();
  if (dropped) t.emit(ev::Roads{});
}

Contribution contribute_construction(const Tolvet& t, std::int64_t town) {
  auto serial = village::settlement_lock(t, town);
  Contribution out = village::in_transaction(t, [&](Db& db) {
    const std::optional<Construction> current = stored(db, town);
    if (!current) throw Error("there's no open project; choose one in the Shop");
    const economy::Thing* thing = economy::thing(current->thing);
    if (!current->placement && thing && thing->kind != economy::ThingKind::item)
      throw Error("place the project on the map first");
    // Taken before the attempt, so that the difference afterwards is what this call delivered.
    const Goods before = db.landmark_progress(town, current->thing);
    Contribution c;
    c.finished = advance(db, town).finished;
    Goods after;
    if (c.finished) {
      // Completion clears the stored progress, so the full cost stands in for it. With a cost of
      // 10 and 4 delivered before, 6 are reported as added.
      for (const auto& [good, amount] : thing->cost) after[std::string(good)] = amount;
    } else {
      after = db.landmark_progress(town, current->thing);
    }
    for (const auto& [good, amount] : after)
      if (const std::int64_t added = amount - amount_in(before, good); added > 0) c.added.emplace(good, added);
    if (!c.finished)
      if (std::optional<Construction> left = note_waiting(db, town)) c.waiting = left->waiting;
    return c;
  });
  serial.unlock();
  t.emit(ev::Roads{});
  return out;
}

// Takes down one finished building for half its cost. Sites, cottages, starters, landmarks and
// placements of another settlement are refused before anything is written.
Goods dismantle(const Tolvet& t, std::int64_t town, std::int64_t placement_id) {
  auto serial = village::settlement_lock(t, town);
  Goods returned = village::in_transaction(t, [&](Db& db) {
    const Placement p = placement(db, placement_id);
    if (p.tolvet_id != town || p.status != "built" || p.thing == "cottage")
      throw Error("only a finished building can be taken down");
    const economy::Thing* thing = economy::thing(p.thing);
    if (!thing) throw Error("unknown building");
    if (thing->kind == economy::ThingKind::starter || thing->kind == economy::ThingKind::landmark)
      throw Error(fmt::format("the {} stays", thing->name));
    const std::int64_t level = db.building_level(town, thing->id);
    // Writes the count one lower, with 0 as the floor, whether or not a row exists yet.
    db.run(
        "INSERT INTO buildings(tolvet_id,kind,count) VALUES(?,?,?) "
        "ON CONFLICT(tolvet_id,kind) DO UPDATE SET count=excluded.count",
        town, thing->id, std::max<std::int64_t>(level - 1, 0));
    Goods back;
    for (const auto& [good, amount] : thing->cost) {
      // Half is rounded down: 5 gives back 2, and a single unit would give 0, so it is skipped and
      // does not appear in the result.
      if (amount <= 1) continue;
      db.stock_add(town, good, amount / 2);
      back[std::string(good)] += amount / 2;
    }
    db.run("DELETE FROM placements WHERE id=?", p.id);
    return back;
  });
  serial.unlock();
  t.emit(ev::Roads{});
  return returned;
}

void set_reserve(const Tolvet& t, std::int64_t town, std::string_view resource, std::int64_t fixed, double percent) {
  if (!(percent > 0)) percent = 0;  // NaN keeps nothing
  auto db = t.db();
  // A reserve that keeps nothing is stored as no row, which spare reads as 0.
  if (fixed <= 0 && percent <= 0) {
    db->run("DELETE FROM reserves WHERE tolvet_id=? AND resource=?", town, resource);
    return;
  }
  // Replaces an earlier reserve for the good rather than adding to it. Values are clamped first: a
  // fixed amount of -5 with 150 percent is stored as 0 and 100.
  db->run(
      "INSERT INTO reserves(tolvet_id, resource, fixed, percent) VALUES(?,?,?,?) "
      "ON CONFLICT(tolvet_id, resource) DO UPDATE SET fixed=excluded.fixed, percent=excluded.percent",
      town, resource, std::max<std::int64_t>(fixed, 0), std::min(percent, 100.0));
}

}  // namespace tolvet::construction
