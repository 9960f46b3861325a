#pragma once

// A settlement's village as the interface draws it, and the questions the village actions ask
// before they change anything. Each function comes in two forms: one on a `Db` the caller already
// holds (so an action can ask and pay under one lock and one transaction), and one on the engine
// handle that takes the database lock itself.

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "store/db.hpp"
#include "village/catalogue.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::village {

// The key of a settlement counter: the name, a colon and the settlement id ("quarry:7").
std::string k(std::string_view name, std::int64_t tolvet_id);

// The settlement's era, 1 to 5, from the landmarks that stand. A landmark that cannot be read
// counts as not built.
std::uint8_t era_of(Db& db, std::int64_t tolvet_id);
std::uint8_t era_of(const Tolvet& t, std::int64_t tolvet_id);

// (used, total) building plots: 20 to start with, more for each piece of land; every building and
// finished landmark takes one.
std::pair<std::int64_t, std::int64_t> plots(Db& db, std::int64_t tolvet_id);

// Whether the settlement has the thing: starters always, anything else once its level is above 0.
bool has(Db& db, std::int64_t tolvet_id, std::string_view thing_id);

// Why the thing cannot be made yet (era, prerequisite, count, plots), or nothing.
std::optional<std::string> not_yet(Db& db, std::int64_t tolvet_id, const economy::Thing& thing);

// The three crops the Grain Patch grows, from the stored plan ("grain" fills what is missing).
std::vector<std::string> patch_plan(Db& db, std::int64_t tolvet_id);

struct FlockState {
  std::string id;
  std::int64_t queued = 0;
  std::int64_t progress = 0;
  std::int64_t turns = 0;
  bool automatic = false;  // "auto" in JSON
};
void to_json(Json& j, const FlockState& f);

struct FestivalState {
  std::string id;
  std::string name;
  std::int64_t since = 0;  // Unix seconds
};
void to_json(Json& j, const FestivalState& f);

// The running festival a stored value names: "<id>|<unix seconds>"; nothing for any other form.
std::optional<FestivalState> read_festival(std::string_view stored);

struct VillageState {
  std::int64_t tolvet_id = 0;
  std::uint8_t era = 1;
  std::string era_name;
  std::optional<std::string> next_landmark;
  std::int64_t plots_used = 0;
  std::int64_t plots_total = 0;
  std::int64_t coppice = 0, felled = 0, quarry = 0, quarried = 0, dock_wait = 0, catches = 0;
  std::int64_t dock_next = 0;
  std::vector<FlockState> flocks;
  std::map<std::string, Goods> landmarks;
  std::optional<FestivalState> festival;
  std::vector<std::string> finds;
  std::map<std::string, std::int64_t> boats;
  std::vector<std::string> patch_plan;
};
void to_json(Json& j, const VillageState& v);

VillageState village_state(Db& db, std::int64_t tolvet_id);
// Read under one hold of the database lock, so the picture is consistent.
VillageState village_state(const Tolvet& t, std::int64_t tolvet_id);

}  // namespace tolvet::village
