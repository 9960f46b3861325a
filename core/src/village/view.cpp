/*
 * Answers what a settlement has and what it may still make, working each answer out afresh from
 * the database and keeping no state between calls. Era and plot counts are derived from stored
 * levels; not_yet combines them with prerequisites and limits to give the first reason for a
 * refusal. village_state gathers the same derived values with the settlement's counters into one
 * struct, which the to_json functions then turn into the interface's object. Counters and stored
 * texts are found by keys built in k, so readers and writers must agree on that form.
 */
#include "village/view.hpp"

#include "base/error.hpp"
#include "village/helpers.hpp"
#include "store/time.hpp"

#include <fmt/format.h>

namespace tolvet::village {

namespace {

constexpr std::int64_t kFirstPlots = 20;
constexpr std::string_view kBoats[] = {"rowing_skiff", "coastal_sailboat"};

bool is_crop(std::string_view piece) { return piece == "grain" || piece == "meadow" || piece == "flax"; }

}  // namespace

std::string k(std::string_view name, std::int64_t tolvet_id) { return fmt::format("{}:{}", name, tolvet_id); }

std::uint8_t era_of(Db& db, std::int64_t tolvet_id) {
  // The rule that turns standing landmarks into an era lives in economy::era; this callback only
  // tells it whether one stands. The catch covers this lookup alone: a read that throws in plots
  // or has reaches the caller.
  return economy::era([&](std::string_view landmark) {
    try {
      return db.building_level(tolvet_id, landmark) > 0;
    } catch (const std::exception&) {
      return false;
    }
  });
}

// The handle returned by t.db() is a temporary that lasts until the full expression ends, so it is
// held for the whole inner call.
std::uint8_t era_of(const Tolvet& t, std::int64_t tolvet_id) { return era_of(*t.db(), tolvet_id); }

std::pair<std::int64_t, std::int64_t> plots(Db& db, std::int64_t tolvet_id) {
  std::int64_t used = 0;
  std::int64_t total = kFirstPlots;
  for (const economy::Thing& thing : economy::THINGS) {
    const std::int64_t level = db.building_level(tolvet_id, thing.id);
    switch (thing.kind) {
      case economy::ThingKind::building:
      // Each level takes one plot, so a building at level 3 uses three. Two levels of a land piece
      // worth 4 plots raise the total from 20 to 28.
      case economy::ThingKind::landmark: used += level; break;
      case economy::ThingKind::land: total += level * thing.plots; break;
      default: break;
    }
  }
  return {used, total};
}

bool has(Db& db, std::int64_t tolvet_id, std::string_view thing_id) {
  const economy::Thing* thing = economy::thing(thing_id);
  // Starters are answered before the database is asked, so they count even with no level stored.
  if (thing && thing->kind == economy::ThingKind::starter) return true;
  return db.building_level(tolvet_id, thing_id) > 0;
}

// The checks run in order and the first that fails gives the message, so a thing of a later era is
// refused for its era even when its prerequisite is missing too.
std::optional<std::string> not_yet(Db& db, std::int64_t tolvet_id, const economy::Thing& thing) {
  if (era_of(db, tolvet_id) < thing.era)
    return fmt::format("the {} comes with the {} era", thing.name, economy::era_name(thing.era));
  if (thing.needs && !has(db, tolvet_id, *thing.needs))
    return fmt::format("the {} needs a {}", thing.name, economy::name_of(*thing.needs));
  const std::int64_t level = db.building_level(tolvet_id, thing.id);
  // A max of 0 means no limit.
  if (thing.max > 0 && level >= thing.max) {
    if (thing.max == 1) return fmt::format("the village has its {} already", thing.name);
    return fmt::format("the village has {} {}s, the most it can place", thing.max, lower(thing.name));
  }
  // Only buildings are refused for want of a plot, though landmarks use plots too. A landmark
  // finished at 20 of 20 makes it 21 of 20, which is why the test is >= and not ==.
  if (thing.kind == economy::ThingKind::building) {
    auto [used, total] = plots(db, tolvet_id);
    if (used >= total) return std::string("every building plot is taken; open more ground with a marsh garden, footbridge or pier");
  }
  return std::nullopt;
}

std::vector<std::string> patch_plan(Db& db, std::int64_t tolvet_id) {
  const std::string stored = db.kv_get(k("patch_plan", tolvet_id)).value_or("");
  std::vector<std::string> plan;
  std::size_t start = 0;
  while (plan.size() < 3) {
    const std::size_t comma = stored.find(',', start);
    std::string_view piece = std::string_view(stored).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                : comma - start);
    // Unknown or empty pieces are dropped without keeping their place: "flax,,meadow" gives flax,
    // meadow, grain. An empty plan gives three grains.
    if (is_crop(piece)) plan.emplace_back(piece);
    if (comma == std::string::npos) break;
    // After a trailing comma start equals the length, which substr accepts, yielding an empty
    // piece that ends the loop.
    start = comma + 1;
  }
  while (plan.size() < 3) plan.emplace_back("grain");
  return plan;
}

std::optional<FestivalState> read_festival(std::string_view stored) {
  const std::size_t bar = stored.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const economy::Festival* festival = economy::festival(stored.substr(0, bar));
  if (!festival) return std::nullopt;
  // A time that does not parse becomes 0 and the festival is still returned; only a missing bar or
  // an unknown id gives nothing.
  return FestivalState{std::string(festival->id), std::string(festival->name),
                       db::parse_i64(stored.substr(bar + 1)).value_or(0)};
}

void to_json(Json& j, const FlockState& f) {
  j = Json{{"id", f.id}, {"queued", f.queued}, {"progress", f.progress}, {"turns", f.turns}, {"auto", f.automatic}};
}

void to_json(Json& j, const FestivalState& f) { j = Json{{"id", f.id}, {"name", f.name}, {"since", f.since}}; }

void to_json(Json& j, const VillageState& v) {
  j = Json::object();
  j["tolvet_id"] = v.tolvet_id;
  j["era"] = v.era;
  j["era_name"] = v.era_name;
  j["next_landmark"] = v.next_landmark ? Json(*v.next_landmark) : Json(nullptr);
  j["plots_used"] = v.plots_used;
  j["plots_total"] = v.plots_total;
  j["coppice"] = v.coppice;
  j["felled"] = v.felled;
  j["quarry"] = v.quarry;
  j["quarried"] = v.quarried;
  j["dock_wait"] = v.dock_wait;
  j["catches"] = v.catches;
  j["dock_next"] = v.dock_next;
  j["flocks"] = v.flocks;
  // Starting from an object keeps the result {} rather than null when no landmark has progress.
  Json landmarks = Json::object();
  for (const auto& [id, goods] : v.landmarks) {
    Json g = Json::object();
    for (const auto& [good, amount] : goods) g[good] = amount;
    landmarks[id] = std::move(g);
  }
  j["landmarks"] = std::move(landmarks);
  j["festival"] = v.festival ? Json(*v.festival) : Json(nullptr);
  j["finds"] = v.finds;
  j["boats"] = v.boats;
  j["patch_plan"] = v.patch_plan;
}

VillageState village_state(Db& db, std::int64_t tolvet_id) {
  VillageState v;
  v.tolvet_id = tolvet_id;
  v.era = era_of(db, tolvet_id);
  v.era_name = economy::era_name(v.era);
  // Eras count from 1 and the array from 0, so era 2 names LANDMARKS[1]. An era past the last
  // landmark leaves this empty, written as null.
  if (v.era <= economy::LANDMARKS.size()) v.next_landmark = std::string(economy::LANDMARKS[v.era - 1]);
  std::tie(v.plots_used, v.plots_total) = plots(db, tolvet_id);
  for (std::string_view landmark : economy::LANDMARKS) {
    Goods progress = db.landmark_progress(tolvet_id, landmark);
    if (!progress.empty()) v.landmarks.emplace(landmark, std::move(progress));
  }
  if (auto stored = db.kv_get(k("festival", tolvet_id))) v.festival = read_festival(*stored);
  for (const economy::Flock& flock : economy::FLOCKS) {
    // A flock is listed only while the building that houses it stands, whatever its counters hold.
    if (db.building_level(tolvet_id, flock.at) <= 0) continue;
    const std::string id(flock.id);
    // The flock id goes before the settlement id, as in "flock_queued:<id>:7".
    v.flocks.push_back(FlockState{id, db.counter(k("flock_queued:" + id, tolvet_id)),
                                  db.counter(k("flock_progress:" + id, tolvet_id)), flock.turns,
                                  db.counter(k("flock_auto:" + id, tolvet_id)) == 1});
  }
  for (std::string_view boat : kBoats)
    if (db.building_level(tolvet_id, boat) > 0)
      v.boats[std::string(boat)] = db.counter(k("boat:" + std::string(boat), tolvet_id));
  v.catches = db.counter(k("catches", tolvet_id));
  v.coppice = db.counter(k("coppice", tolvet_id));
  v.felled = db.counter(k("felled", tolvet_id));
  v.quarry = db.counter(k("quarry", tolvet_id));
  v.quarried = db.counter(k("quarried", tolvet_id));
  v.dock_wait = db.counter(k("dock_wait", tolvet_id));
  v.finds = db.finds(tolvet_id);
  v.patch_plan = patch_plan(db, tolvet_id);
  // Needs v.catches, so it must come after that counter is read.
  v.dock_next = dock_next(tolvet_id, v.catches);
  return v;
}

VillageState village_state(const Tolvet& t, std::int64_t tolvet_id) { return village_state(*t.db(), tolvet_id); }

}  // namespace tolvet::village
