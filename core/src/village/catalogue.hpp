#pragma once

// The fixed catalogue of the village game: what a settlement can build or make, the workshop
// recipes, the flocks, the festivals, the eras with the landmark that ends each, and what boat
// outings can bring home. Compiled in; nothing of it is stored or changes at run time. The goods
// and the crops live with the store (`village::GOODS`, `village::CROPS`).

#include "base/json.hpp"
#include "engine/village_reads.hpp"
#include "store/village_tables.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tolvet::economy {

// One (good, amount) of a cost, a yield or a feeding.
using Amount = std::pair<std::string_view, std::int64_t>;
using Amounts = std::span<const Amount>;

enum class ThingKind { starter, building, landmark, item, land, decoration, charter };
std::string_view kind_name(ThingKind k);

struct Thing {
  std::string_view id;
  std::string_view name;
  std::uint8_t era = 1;
  ThingKind kind = ThingKind::building;
  Amounts cost;
  std::string_view does;
  std::optional<std::string_view> needs;  // a thing the settlement must have first
  std::int64_t max = 0;                   // 0: no limit
  std::int64_t plots = 0;                 // building plots a piece of land opens
  std::optional<std::int64_t> coins;      // a price in coins
};

struct Recipe {
  std::string_view id;
  std::string_view name;
  std::string_view at;  // the workshop thing
  Amounts takes;
  Amounts gives;
};

struct Flock {
  std::string_view id;
  std::string_view at;  // the building it lives in
  Amounts feed;
  std::int64_t turns = 0;  // passes of the tick from a feeding to its produce
  Amounts gives;
};

struct Festival {
  std::string_view id;
  std::string_view name;
  Amounts cost;
  std::span<const std::string_view> needs;
};

extern const std::array<Thing, 48> THINGS;
extern const std::array<Recipe, 8> RECIPES;
extern const std::array<Flock, 2> FLOCKS;
extern const std::array<Festival, 2> FESTIVALS;
// The landmark that ends each era, era 1 first.
inline constexpr std::array<std::string_view, 4> LANDMARKS{"meeting_hall", "market_square", "lighthouse",
                                                            "castle_keep"};
// The era names, era 1 first.
inline constexpr const auto& ERA_NAMES = kEraNames;
extern const std::array<std::string_view, 12> SKIFF_FINDS;
extern const std::array<std::string_view, 8> SAILBOAT_FINDS;
// What an outing brings when every text of the boat's list has been found.
inline constexpr std::string_view kQuietAfternoon = "a quiet afternoon on the water";

// The entry with exactly that id (case and spaces count), or nullptr.
const Thing* thing(std::string_view id);
const Recipe* recipe(std::string_view id);
const Flock* flock(std::string_view id);
const Festival* festival(std::string_view id);
// The name of a thing, or the id itself when it is not in the catalogue.
std::string_view name_of(std::string_view id);
// The building a good comes from: the workshop of the first recipe that gives it, the building of
// the first flock that gives it, the quarry for stone, the dock for fish, or the thing an item
// needs before it can be made. None for goods the village gathers without one (hay, logs, wheat,
// flax) and for ids that are no good at all.
std::optional<std::string_view> maker_of(std::string_view good);

// The era (1 to 5) of a settlement that has the things `has` answers true for; only landmarks are
// asked about, and each counts only when every earlier one stands too.
std::uint8_t era(const std::function<bool(std::string_view)>& has);
// The name of an era (1 to 5).
std::string_view era_name(std::uint8_t era);

void to_json(Json& j, const Thing& t);
void to_json(Json& j, const Recipe& r);
void to_json(Json& j, const Flock& f);
void to_json(Json& j, const Festival& f);
// The tables as the interface gets them, each an array in table order.
Json things_json();
Json recipes_json();
Json flocks_json();
Json festivals_json();

}  // namespace tolvet::economy
