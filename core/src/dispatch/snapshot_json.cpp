// The snapshot's JSON form.

#include "dispatch/snapshot.hpp"

#include <cmath>

namespace tolvet::dispatch {

namespace {

// Replaces every floating-point number that is not finite, at any depth, with null.
void null_non_finite(Json& j) {
  // Only floating-point values can be infinite or NaN, so other numbers are left alone. Replacing
  // in place keeps array lengths and member names: an infinite price in [good, today, yesterday]
  // turns to null and the other two keep their positions.
  if (j.is_number_float()) {
    if (!std::isfinite(j.get<double>())) j = nullptr;
  } else if (j.is_structured()) {
    for (Json& item : j) null_non_finite(item);
  }
}

template <typename T>
Json array_of(const std::vector<T>& items) {
  // Starts as an array because a default `Json` is null, which an empty vector would otherwise
  // leave behind.
  Json a = Json::array();
  for (const T& item : items) a.push_back(Json(item));
  return a;
}

}  // namespace

void to_json(Json& j, const AgentView& a) {
  j = Json::object();
  // The row's members go into the same object first, so a name below that matched one of them
  // would replace its value.
  write_members(j, a.row);
  j["state"] = a.state;
  j["state_label"] = std::string(a.state.label());
  j["activity"] = a.activity;
  j["spend"] = a.spend;
  j["connected"] = a.connected;
  j["own_keys"] = a.own_keys;
  j["session_id"] = a.session_id;
  j["placed"] = a.placed;
}

void to_json(Json& j, const Snapshot& s) {
  j = Json::object();
  j["tolvets"] = array_of(s.tolvets);
  j["current_tolvet"] = s.current_tolvet;
  j["agents"] = array_of(s.agents);
  Json plots = Json::array();
  // Written as a bare pair, so the reader goes by position: plot 7 of settlement 2 becomes [2, 7].
  // Materials and prices below follow the same form, and changing the order changes their meaning.
  for (const auto& [tolvet_id, plot] : s.empty_plots) plots.push_back(Json::array({tolvet_id, plot}));
  j["empty_plots"] = std::move(plots);
  j["petitions"] = array_of(s.petitions);
  j["settings"] = s.settings;
  j["today"] = s.today;
  j["budget"] = s.budget;
  j["halted"] = s.halted;
  j["stopped"] = s.stopped;
  j["busy"] = s.busy;
  j["last_call"] = json::opt(s.last_call);
  j["roads"] = array_of(s.roads);
  j["routes"] = array_of(s.routes);
  j["pantry"] = array_of(s.pantry);
  j["stock"] = array_of(s.stock);
  j["coins_pending"] = array_of(s.coins_pending);
  // Copied, not moved, as are the other JSON members: the snapshot is const and its holder may go
  // on using it, as `SnapshotCache` does.
  j["construction"] = s.construction;
  j["placements"] = s.placements;
  j["reserves"] = s.reserves;
  j["construction_shared"] = json::opt(s.construction_shared);
  j["recovered_from"] = json::opt(s.recovered_from);
  j["unplaced"] = s.unplaced;
  Json paused = Json::array();
  for (const PausedLine& p : s.paused_work) {
    // The size and the clipped flag are added beside the item's own members, so the reader gets
    // one flat object.
    Json item = p.item;
    item["bytes"] = p.bytes;
    item["clipped"] = p.clipped;
    paused.push_back(std::move(item));
  }
  j["paused_work"] = std::move(paused);
  j["paused_count"] = s.paused_count;
  j["catalog"] = s.catalog;
  j["recipes"] = s.recipes;
  j["flocks"] = s.flocks;
  j["festivals"] = s.festivals;
  Json materials = Json::array();
  for (const auto& [good, label] : s.materials) materials.push_back(Json::array({good, label}));
  j["materials"] = std::move(materials);
  Json prices = Json::array();
  for (const auto& [good, today, yesterday] : s.prices) prices.push_back(Json::array({good, today, yesterday}));
  j["prices"] = std::move(prices);
  j["app_version"] = s.app_version;
  j["eras"] = s.eras;
  j["villages"] = s.villages;
  j["built"] = array_of(s.built);
  j["connectors"] = s.connectors;
  j["carts"] = array_of(s.carts);
  j["plantings"] = array_of(s.plantings);
  j["models"] = array_of(s.models);
  j["library_count"] = s.library_count;
  j["plans"] = s.plans;
  // Has to stay last, since a member set after it would keep its non-finite numbers. An
  // `AgentView` converted alone does not pass through here.
  null_non_finite(j);
}

}  // namespace tolvet::dispatch
