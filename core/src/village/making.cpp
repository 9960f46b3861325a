// Making things, crafting, landmarks, charters and boat outings.
#include "base/clock.hpp"
#include "base/error.hpp"
#include "village/actions.hpp"
#include "village/helpers.hpp"
#include "village/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <span>

namespace tolvet::village {

namespace {

// The most batches one craft call makes; larger requests are cut down to it, not refused.
constexpr std::int64_t kMostBatches = 1000;
// The counter value a boat must reach before it can go out again.
constexpr std::int64_t kBoatReady = 10;

void roads(const Tolvet& t) { t.emit(ev::Roads{}); }

// Gives back what went into a landmark, except goods whose need was covered with coins, and
// forgets its progress.
void take_back(Db& db, std::int64_t tolvet_id, std::string_view landmark) {
  // Progress holds a row for each good and, where coins stood in for part of it, a "coin_cover:"
  // row for the same good. The good's own row includes the covered part.
  const Goods progress = db.landmark_progress(tolvet_id, landmark);
  if (progress.empty()) throw Error("nothing has gone into that yet");
  constexpr std::string_view kCover = "coin_cover:";
  for (const auto& [resource, amount] : progress) {
    // Cover rows are bookkeeping, not goods, so they never go into the stores themselves.
    if (resource.starts_with(kCover)) continue;
    std::int64_t back = amount;
    if (resource != "coin") {
      // With 10 stone recorded and 4 of them covered by coins, 6 stone go back. Coins recorded
      // under "coin" go back in full.
      auto cover = progress.find(std::string(kCover) + resource);
      if (cover != progress.end()) back -= cover->second;
    }
    if (back > 0) db.stock_add(tolvet_id, resource, back);
  }
  db.run("DELETE FROM landmark_progress WHERE tolvet_id=? AND landmark=?", tolvet_id, landmark);
}

}  // namespace

// Landmarks, charters and starter buildings are turned away before the database is touched, since
// each comes about another way. For the rest, the check, the payment and the raised count share
// one transaction.
void make_thing(const Tolvet& t, std::int64_t tolvet_id, std::string_view thing_id, bool coins) {
  const economy::Thing* thing = economy::thing(thing_id);
  if (!thing) throw Error(fmt::format("there's no {} to build", thing_id));
  switch (thing->kind) {
    case economy::ThingKind::starter: throw Error(fmt::format("every village has its {} already", thing->name));
    case economy::ThingKind::landmark:
      throw Error(fmt::format("the {} is built up a little at a time: contribute goods to it", thing->name));
    case economy::ThingKind::charter: throw Error("a charter is given to one of your other villages");
    default: break;
  }
  in_transaction(t, [&](Db& db) {
    if (auto why = not_yet(db, tolvet_id, *thing)) throw Error(*why);
    if (!coins) {
      // An empty cost list with a coin price means coins are the only way to pay; without this
      // check the thing would ask for no goods at all.
      if (thing->cost.empty() && thing->coins)
        throw Error(fmt::format("the {} can only be bought with coins", thing->name));
      if (!db.stock_pay(tolvet_id, times_n(thing->cost, 1)))
        throw Error(fmt::format("the stores can't pay for the {}", lower(thing->name)));
    } else {
      if (!thing->coins) throw Error(fmt::format("the {} can't be bought with coins", thing->name));
      if (!db.stock_pay(tolvet_id, {{"coin", *thing->coins}}))
        throw Error(fmt::format("that needs {} coins", *thing->coins));
    }
    // An item is put into the stores as well as counted like a building.
    if (thing->kind == economy::ThingKind::item) db.stock_add(tolvet_id, thing->id, 1);
    db.building_raise(tolvet_id, thing->id);
  });
  roads(t);
}

// Takes the inputs for all batches or none, then adds the outputs, so a shortage leaves the stores
// unchanged. The result counts only the first good the recipe gives: 3 batches of a recipe whose
// first output is 2 return 6, whatever else it makes.
std::int64_t craft(Db& db, std::int64_t tolvet_id, std::string_view recipe_id, std::int64_t times) {
  const economy::Recipe* recipe = economy::recipe(recipe_id);
  if (!recipe) throw Error(fmt::format("there's no recipe for {}", recipe_id));
  const std::int64_t n = std::clamp<std::int64_t>(times, 1, kMostBatches);
  Tx tx(db);
  if (!has(db, tolvet_id, recipe->at)) throw Error(fmt::format("that's made at a {}", economy::name_of(recipe->at)));
  if (!db.stock_pay(tolvet_id, times_n(recipe->takes, n))) throw Error("the stores haven't enough for that");
  for (const auto& [good, amount] : recipe->gives) db.stock_add(tolvet_id, good, amount * n);
  tx.commit();
  return recipe->gives.empty() ? 0 : n * recipe->gives.front().second;
}

// The inner craft opens a transaction of its own inside this one, so Tx has to allow nesting.
std::int64_t craft(const Tolvet& t, std::int64_t tolvet_id, std::string_view recipe_id, std::int64_t times) {
  const std::int64_t made = in_transaction(t, [&](Db& db) { return craft(db, tolvet_id, recipe_id, times); });
  roads(t);
  return made;
}

// Moves goods from the stores toward a landmark and finishes it once every cost line is met.
// Without a goods map it gives whatever is still needed and in stock; with one, only the goods
// named there, up to the amounts offered. Giving nothing is no error: it returns false unless the
// costs are already met.
bool contribute(const Tolvet& t, std::int64_t tolvet_id, std::string_view landmark,
                const std::optional<Goods>& goods, bool coins) {
  if (coins)
    throw Error("coins are for decorations now and can't go toward landmarks; coins already put in still count");
  const economy::Thing* thing = economy::thing(landmark);
  if (!thing || thing->kind != economy::ThingKind::landmark)
    throw Error(fmt::format("there's no landmark called {}", landmark));
  const bool finished = in_transaction(t, [&](Db& db) {
    if (db.building_level(tolvet_id, thing->id) > 0) throw Error(fmt::format("the {} is finished", thing->name));
    if (auto why = not_yet(db, tolvet_id, *thing)) throw Error(*why);
    // Checked before any goods move, so none are put into a landmark that has no plot to stand on.
    if (auto [used, total] = plots(db, tolvet_id); used >= total)
      throw Error("every building plot is taken; open more ground first");
    Goods progress = db.landmark_progress(tolvet_id, thing->id);
    const Stock stock = db.stock(tolvet_id);
    for (const auto& [good, need] : thing->cost) {
      const std::string name(good);
      // Parts once covered by coins are included in this progress, which is how old coins still
      // count.
      std::int64_t remaining = need - (progress.contains(name) ? progress[name] : 0);
      if (remaining <= 0) continue;
      if (goods) {
        auto offered = goods->find(name);
        // A good missing from the offer, or offered below 0, counts as 0.
        remaining = std::min(remaining, offered == goods->end() ? 0 : std::max<std::int64_t>(offered->second, 0));
      }
      // If 20 are needed, 15 delivered, 10 offered and 3 in stock, the offer is cut to 5 and the
      // stores then limit it to 3.
      const std::int64_t give = std::min(remaining, stock.get(name));
      if (give <= 0) continue;
      db.stock_add(tolvet_id, name, -give);
      db.landmark_add(tolvet_id, thing->id, name, give);
      // The local copy is kept in step with the stored progress because the finish check below
      // reads it.
      progress[name] += give;
    }
    const bool done = std::all_of(thing->cost.begin(), thing->cost.end(), [&](const economy::Amount& c) {
      auto p = progress.find(c.first);
      return p != progress.end() && p->second >= c.second;
    });
    // Progress is cleared as the building is raised, so a finished landmark has nothing left for
    // withdraw to give back.
    if (done) {
      db.landmark_clear(tolvet_id, thing->id);
      db.building_raise(tolvet_id, thing->id);
    }
    return done;
  });
  roads(t);
  return finished;
}

// Opens no transaction itself; the caller should hold one, or a failure partway could leave goods
// returned and the progress still recorded.
void withdraw(Db& db, std::int64_t tolvet_id, std::string_view landmark) { take_back(db, tolvet_id, landmark); }

void withdraw(const Tolvet& t, std::int64_t tolvet_id, std::string_view landmark) {
  in_transaction(t, [&](Db& db) { take_back(db, tolvet_id, landmark); });
  roads(t);
}

// The giving village pays and must have reached the era; the target gets its Meeting Hall
// outright. The charter is then counted as a building of the giver.
void charter(const Tolvet& t, std::int64_t tolvet_id, std::int64_t target) {
  const economy::Thing* charter = economy::thing("village_charter");
  assert(charter);
  if (target == tolvet_id) throw Error("a charter is for another of your villages");
  in_transaction(t, [&](Db& db) {
    const auto towns = db.tolvets();
    if (std::none_of(towns.begin(), towns.end(), [&](const TolvetRow& r) { return r.id == target; }))
      throw Error("there's no such village");
    if (era_of(db, tolvet_id) < charter->era) throw Error("charters come with the Realm era");
    if (db.building_level(target, "meeting_hall") > 0) throw Error("that village has its Meeting Hall already");
    // The amounts are written out in this message, so a change to the charter's cost must be made
    // here too.
    if (!db.stock_pay(tolvet_id, times_n(charter->cost, 1)))
      throw Error("a charter needs 120 hay, 24 bread, 12 cloth and a founding boat");
    // Goods the target had already put into its hall go back to its own stores, as the hall no
    // longer needs them. The check is needed because take_back throws when there is no progress.
    if (!db.landmark_progress(target, "meeting_hall").empty()) take_back(db, target, "meeting_hall");
    db.building_raise(target, "meeting_hall");
    db.building_raise(tolvet_id, charter->id);
  });
  roads(t);
}

// Sends a boat out and returns what it found. Finds the village already has are left out, so each
// outing brings something new until the boat's list runs dry.
std::string outing(const Tolvet& t, std::int64_t tolvet_id, std::string_view boat) {
  std::span<const std::string_view> finds;
  if (boat == "rowing_skiff") finds = economy::SKIFF_FINDS;
  else if (boat == "coastal_sailboat") finds = economy::SAILBOAT_FINDS;
  else throw Error("go out in the rowing skiff or the coastal sailboat");
  std::string found = in_transaction(t, [&](Db& db) {
    if (!has(db, tolvet_id, boat)) {
      std::string name(boat);
      std::replace(name.begin(), name.end(), '_', ' ');
      throw Error(fmt::format("the village has no {}", name));
    }
    const std::string key = k("boat:" + std::string(boat), tolvet_id);
    // At a count of 7 the message says 3 more turns.
    if (const std::int64_t passes = db.counter(key); passes < kBoatReady)
      throw Error(fmt::format("the boat is ready again after {} more finished turns", kBoatReady - passes));
    // The count restarts before the finds are looked at, so an outing that finds nothing new uses
    // up the boat's turn as well.
    db.counter_set(key, 0);
    const std::vector<std::string> known = db.finds(tolvet_id);
    std::vector<std::string_view> candidates;
    for (std::string_view text : finds)
      if (std::find(known.begin(), known.end(), text) == known.end()) candidates.push_back(text);
    // This text is returned but not recorded as a find. Leaving here also keeps the remainder
    // below from dividing by zero.
    if (candidates.empty()) return std::string(economy::kQuietAfternoon);
    const auto since = clock::now().time_since_epoch();
    // Only the part of the time below one second is used to choose. With 5 candidates, 123,456,789
    // nanoseconds leave a remainder of 4, which picks the last one.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        since - std::chrono::duration_cast<std::chrono::seconds>(since));
    const std::string pick(candidates[static_cast<std::size_t>(nanos.count()) % candidates.size()]);
    db.find_add(tolvet_id, pick);
    return pick;
  });
  roads(t);
  return found;
}

}  // namespace tolvet::village
