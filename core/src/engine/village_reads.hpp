#pragma once

#include "base/json.hpp"
#include "store/village_records.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet {

class Tolvet;

// Passes the dock waits for its next catch: 3, 4 or 5, from the settlement and its catches so far.
// The village view shows it and the tick lands a catch by it.
std::int64_t dock_next(std::int64_t tolvet_id, std::int64_t catches);

// The `VillageState` of a settlement where nothing has happened yet: era 1 ("Tolvet"), the Meeting
// Hall next, 0 of 20 plots used, every counter 0, no flocks, landmarks, festival, finds or boats,
// and the Grain Patch planted with grain.
Json new_village_state(std::int64_t tolvet_id);

// The village world's reads and steps that the interface state is built from. The defaults answer
// a village where nothing has been built yet: no cart arrives, the pantry is empty, each settlement
// is a new one, there is no construction, plan, placement, reserve or unplaced thing, and the
// catalogue tables are empty. The village module puts its own in.
struct VillageReads {
  // Delivers the carts that have arrived; the number delivered.
  std::function<std::uint64_t(const Tolvet&)> deliver_carts = [](const Tolvet&) -> std::uint64_t { return 0; };
  // The settlement's pantry for today (rewriting its stored ration state).
  std::function<Pantry(const Tolvet&, std::int64_t)> pantry = [](const Tolvet&, std::int64_t id) {
    Pantry p;
    p.tolvet_id = id;
    return p;
  };
  // The settlement's village as the view draws it (a `VillageState` object).
  std::function<Json(const Tolvet&, std::int64_t)> village_state = [](const Tolvet&, std::int64_t id) {
    return new_village_state(id);
  };
  // The construction in progress (a `Construction` object), or null.
  std::function<Json(const Tolvet&, std::int64_t)> construction = [](const Tolvet&, std::int64_t) {
    return Json(nullptr);
  };
  // Arrays of `Placement`, `Reserve` and `Unplaced` objects.
  std::function<Json(const Tolvet&, std::int64_t)> placements = [](const Tolvet&, std::int64_t) {
    return Json::array();
  };
  std::function<Json(const Tolvet&, std::int64_t)> reserves = [](const Tolvet&, std::int64_t) {
    return Json::array();
  };
  std::function<Json(const Tolvet&, std::int64_t)> unplaced = [](const Tolvet&, std::int64_t) {
    return Json::array();
  };
  // The thing of the construction shared with friends, while it is the one under way.
  std::function<std::optional<std::string>(const Tolvet&, std::int64_t)> shared_construction =
      [](const Tolvet&, std::int64_t) { return std::optional<std::string>(); };
  // The Builder's board: every open plan and the six newest finished ones, newest first (`Plan`
  // objects).
  std::function<Json(const Tolvet&, std::int64_t)> plans = [](const Tolvet&, std::int64_t) {
    return Json::array();
  };
  // The fixed tables, each an array: things, recipes, flocks and festivals.
  std::function<Json()> things = [] { return Json::array(); };
  std::function<Json()> recipes = [] { return Json::array(); };
  std::function<Json()> flocks = [] { return Json::array(); };
  std::function<Json()> festivals = [] { return Json::array(); };
};

// The five era names, in order.
inline constexpr std::string_view kEraNames[] = {"Tolvet", "Village", "Town", "Port", "Realm"};

}  // namespace tolvet
