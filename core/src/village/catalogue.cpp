/*
 * Holds the village economy as constant tables of things, recipes, flocks, festivals and finds,
 * with lookups by id and conversion to JSON. The cost and yield arrays come first, and the table
 * rows refer to them by name. Rows of different tables are tied together by id strings alone, such
 * as a recipe's workshop or a good in a cost, and nothing here checks that such an id exists.
 * maker_of follows those ties from a good back to the building that makes it, and era works out
 * the village's era from its landmarks.
 */
#include "village/catalogue.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace tolvet::economy {

namespace {

// The Quarry, the Carpenter's Bench and the Flour Mill cost only hay and lumber, which the starter
// Grain Patch and Coppice bring in. Pricing the bench in planks would close a circle, as planks
// are sawn there.
constexpr Amount k_quarry[] = {{"hay", 12}, {"lumber", 3}};
constexpr Amount k_carpenters_bench[] = {{"hay", 20}, {"lumber", 6}};
constexpr Amount k_flour_mill[] = {{"hay", 18}, {"lumber", 6}};
// 12 plank take 6 runs of the saw recipe and 6 lumber; 6 flour take 6 runs of the mill and 12
// wheat. All four goods can be had in era 1, as they must, since this landmark opens the next era.
constexpr Amount k_meeting_hall[] = {{"hay", 270}, {"plank", 12}, {"stone", 10}, {"flour", 6}};
constexpr Amount k_dock[] = {{"hay", 30}, {"plank", 4}};
// Rope is twisted at the Ropewalk, so its own cost has none; the Henhouse, Sheepfold and Weaver's
// Cottage below each cost some and so come after it.
constexpr Amount k_ropewalk[] = {{"hay", 30}, {"plank", 4}};
constexpr Amount k_henhouse[] = {{"hay", 35}, {"plank", 6}, {"rope", 2}};
constexpr Amount k_sheepfold[] = {{"hay", 45}, {"plank", 8}, {"rope", 3}};
constexpr Amount k_weavers_cottage[] = {{"hay", 35}, {"plank", 8}, {"rope", 2}};
constexpr Amount k_communal_oven[] = {{"hay", 30}, {"plank", 4}, {"stone", 8}};
constexpr Amount k_stonemasons_shed[] = {{"hay", 30}, {"plank", 6}, {"stone", 8}};
constexpr Amount k_fishing_net[] = {{"rope", 6}, {"plank", 2}};
// Works out at 23 saw runs (46 plank for the 45), 60 stone for the cut stone, 10 baking runs for
// the bread and 24 wool or flax for the cloth.
constexpr Amount k_market_square[] = {{"hay", 650}, {"plank", 45}, {"cut_stone", 30}, {"bread", 20}, {"cloth", 12}};
constexpr Amount k_inn[] = {{"hay", 80}, {"plank", 20}, {"cut_stone", 12}, {"cloth", 8}, {"bread", 8}};
constexpr Amount k_smokehouse[] = {{"hay", 40}, {"plank", 10}, {"cut_stone", 8}};
// An item that is also a good: other costs name it by its id, and each barrel adds 4 plank and 2
// rope to theirs.
constexpr Amount k_barrel[] = {{"plank", 4}, {"rope", 2}};
constexpr Amount k_sail[] = {{"cloth", 6}, {"rope", 4}};
constexpr Amount k_boatyard[] = {{"hay", 80}, {"plank", 24}, {"cut_stone", 12}, {"rope", 8}};
constexpr Amount k_rowing_skiff[] = {{"plank", 16}, {"rope", 4}, {"barrel", 1}};
constexpr Amount k_marsh_garden[] = {{"plank", 28}, {"cut_stone", 16}, {"rope", 8}};
constexpr Amount k_footbridge[] = {{"plank", 36}, {"cut_stone", 16}, {"rope", 12}};
// The 2 barrels bring the whole need to 308 plank and 28 rope, which is 154 lumber, and 112 hay on
// top of the 1800.
constexpr Amount k_lighthouse[] = {{"hay", 1800}, {"plank", 300}, {"cut_stone", 180}, {"rope", 24}, {"cloth", 40}, {"barrel", 2}};
constexpr Amount k_harbor[] = {{"hay", 120}, {"plank", 80}, {"cut_stone", 50}, {"rope", 8}};
constexpr Amount k_coastal_sailboat[] = {{"plank", 40}, {"rope", 12}, {"sail", 2}, {"barrel", 2}};
constexpr Amount k_pier_extension[] = {{"plank", 64}, {"cut_stone", 18}, {"rope", 24}};
constexpr Amount k_shell_garden[] = {{"cut_stone", 16}, {"plank", 4}, {"cloth", 2}};
constexpr Amount k_festival_green[] = {{"hay", 60}, {"plank", 20}, {"cloth", 12}, {"rope", 8}};
constexpr Amount k_tide_observatory[] = {{"plank", 30}, {"cut_stone", 24}, {"cloth", 8}};
// 80 bread is 40 baking runs, so 40 flour from 80 wheat and 40 egg from 20 feedings of the hens;
// 300 cut stone takes 600 stone.
constexpr Amount k_castle_keep[] = {{"hay", 1200}, {"plank", 360}, {"cut_stone", 300}, {"cloth", 60}, {"bread", 80}, {"barrel", 4}};
constexpr Amount k_founding_boat[] = {{"plank", 60}, {"rope", 16}, {"sail", 3}, {"barrel", 4}};
// The boat is listed as a good, so a charter also costs what went into it: 76 plank (60, and 16
// for 4 barrels), 36 rope (16 + 12 + 8) and 18 cloth for 3 sails, beside the 12 cloth named here.
constexpr Amount k_village_charter[] = {{"hay", 120}, {"bread", 24}, {"cloth", 12}, {"founding_boat", 1}};
constexpr Amount k_communal_orchard[] = {{"hay", 50}, {"plank", 12}, {"rope", 6}};
constexpr Amount k_story_pavilion[] = {{"plank", 32}, {"cut_stone", 20}, {"cloth", 16}};
constexpr Amount k_keepsake_quilt[] = {{"cloth", 12}, {"feather", 8}};
constexpr Amount k_bench[] = {{"plank", 2}};
constexpr Amount k_lantern_post[] = {{"plank", 1}, {"stone", 1}};
constexpr Amount k_grain_border[] = {{"wheat", 2}};
constexpr Amount k_flower_wheelbarrow[] = {{"plank", 5}, {"rope", 1}};
constexpr Amount k_stone_path[] = {{"cut_stone", 2}};
constexpr Amount k_rope_fence[] = {{"rope", 1}, {"plank", 1}};
constexpr Amount k_bunting[] = {{"cloth", 2}, {"rope", 1}};
constexpr Amount k_feather_cushions[] = {{"feather", 4}};
constexpr Amount k_village_banner[] = {{"cloth", 4}};
constexpr Amount k_handcart[] = {{"plank", 14}, {"cut_stone", 4}, {"rope", 6}};
}  // namespace

// Each row ends with the workshop it needs, its maximum, the plots it adds and its coin price. A
// maximum of 0 means no limit, as the Pier Extension's text says. The `does` texts repeat numbers
// from the recipes, flocks, plots and prices, so a change there needs one here. The array's size
// is part of its type: a row too many does not compile, while a row too few leaves a blank one at
// the end.
const std::array<Thing, 48> THINGS{{
    {"mayors_cottage", "Mayor's Cottage", 1, ThingKind::starter, {}, "Houses the Mayor and the village's project board.", std::nullopt, 1, 0, std::nullopt},
    {"library", "Library", 1, ThingKind::starter, {}, "Keeps the village's notes. Every note filed brings in a log.", std::nullopt, 1, 0, std::nullopt},
    {"coppice", "Coppice", 1, ThingKind::starter, {}, "Managed woodland: the woodcutter fells a tree every 10 finished turns for 4 logs, and it regrows from the stump.", std::nullopt, 1, 0, std::nullopt},
    {"grain_patch", "Grain Patch", 1, ThingKind::starter, {}, "Three crop spaces, each growing the crop you choose: wheat (2 after 6 finished turns), meadow grass (3 hay after 6) or flax (2 after 8). Seeds are planted, harvested and replanted on their own.", std::nullopt, 1, 0, std::nullopt},
    {"quarry", "Quarry", 1, ThingKind::building, k_quarry, "A hillside stone yard: 1 stone every 3 finished turns.", std::nullopt, 1, 0, std::nullopt},
    {"carpenters_bench", "Carpenter's Bench", 1, ThingKind::building, k_carpenters_bench, "Saws a log into 2 planks, and makes barrels, benches and carts.", std::nullopt, 1, 0, std::nullopt},
    {"flour_mill", "Flour Mill", 1, ThingKind::building, k_flour_mill, "A little windmill: mills 2 wheat into flour.", std::nullopt, 1, 0, std::nullopt},
    {"meeting_hall", "Meeting Hall", 1, ThingKind::landmark, k_meeting_hall, "The village's first communal meal. Opens the Village era: animals, rope, cloth, the dock and trading with friends.", std::nullopt, 1, 0, std::nullopt},
    {"dock", "Dock", 2, ThingKind::building, k_dock, "A fish every 3 to 5 finished turns, 4 on average.", std::nullopt, 1, 0, std::nullopt},
    {"ropewalk", "Ropewalk", 2, ThingKind::building, k_ropewalk, "Twists 4 hay into a rope.", std::nullopt, 1, 0, std::nullopt},
    {"henhouse", "Henhouse", 2, ThingKind::building, k_henhouse, "Feed the hens a wheat; after 6 finished turns they lay 2 eggs and shed a feather.", std::nullopt, 1, 0, std::nullopt},
    {"sheepfold", "Sheepfold", 2, ThingKind::building, k_sheepfold, "Feed the sheep 2 hay; after 6 finished turns they give a wool.", std::nullopt, 1, 0, std::nullopt},
    {"weavers_cottage", "Weaver's Cottage", 2, ThingKind::building, k_weavers_cottage, "Weaves 2 wool or 2 flax into cloth, and makes sails and quilts.", std::nullopt, 1, 0, std::nullopt},
    {"communal_oven", "Communal Oven", 2, ThingKind::building, k_communal_oven, "Bakes a flour and an egg into 2 bread.", std::nullopt, 1, 0, std::nullopt},
    {"stonemasons_shed", "Stonemason's Shed", 2, ThingKind::building, k_stonemasons_shed, "Dresses 2 stone into a cut stone.", std::nullopt, 1, 0, std::nullopt},
    {"fishing_net", "Fishing Net", 2, ThingKind::item, k_fishing_net, "Every fourth catch at the dock brings an extra fish.", "ropewalk", 1, 0, std::nullopt},
    {"market_square", "Market Square", 2, ThingKind::landmark, k_market_square, "Cloth awnings and baskets. Opens the Town era and carts to your other villages.", std::nullopt, 1, 0, std::nullopt},
    {"inn", "Inn", 3, ThingKind::building, k_inn, "A guest room and a visitors' book: visit friends who have an Inn too, and let them visit you.", std::nullopt, 1, 0, std::nullopt},
    {"smokehouse", "Smokehouse", 3, ThingKind::building, k_smokehouse, "Smokes 2 fish over a log into 2 smoked fish.", std::nullopt, 1, 0, std::nullopt},
    {"barrel", "Barrel", 3, ThingKind::item, k_barrel, "For boats, landmarks and celebrations.", "carpenters_bench", 0, 0, std::nullopt},
    {"sail", "Sail", 3, ThingKind::item, k_sail, "Patchwork canvas for sailing boats.", "weavers_cottage", 0, 0, std::nullopt},
    {"boatyard", "Boatyard", 3, ThingKind::building, k_boatyard, "Builds skiffs and sailing boats.", std::nullopt, 1, 0, std::nullopt},
    {"rowing_skiff", "Rowing Skiff", 3, ThingKind::item, k_rowing_skiff, "Outings to nearby coves, every 10 finished turns, to find shells and views.", "boatyard", 1, 0, std::nullopt},
    {"marsh_garden", "Marsh Garden", 3, ThingKind::land, k_marsh_garden, "Boardwalks and raised beds through the reeds: 4 more building plots.", std::nullopt, 1, 4, std::nullopt},
    {"footbridge", "Footbridge", 3, ThingKind::land, k_footbridge, "A footbridge to the islet: 6 more building plots.", std::nullopt, 1, 6, std::nullopt},
    {"lighthouse", "Lighthouse", 3, ThingKind::landmark, k_lighthouse, "Its light welcomes travellers home. Opens the Port era and the harbour.", std::nullopt, 1, 0, std::nullopt},
    {"harbor", "Harbour", 4, ThingKind::building, k_harbor, "A sheltered basin with colourful moorings.", std::nullopt, 1, 0, std::nullopt},
    {"coastal_sailboat", "Coastal Sailboat", 4, ThingKind::item, k_coastal_sailboat, "Voyages along the coast, every 10 finished turns, that bring home patterns and views.", "boatyard", 1, 0, std::nullopt},
    {"pier_extension", "Pier Extension", 4, ThingKind::land, k_pier_extension, "The village grows along the shore: 4 more building plots. Build as many as you like.", std::nullopt, 0, 4, std::nullopt},
    {"shell_garden", "Shell Garden", 4, ThingKind::building, k_shell_garden, "Shows the shells your outings have found.", std::nullopt, 1, 0, std::nullopt},
    {"festival_green", "Festival Green", 4, ThingKind::building, k_festival_green, "Bunting and picnic tables: hold gatherings and fairs.", std::nullopt, 1, 0, std::nullopt},
    {"tide_observatory", "Tide Observatory", 4, ThingKind::building, k_tide_observatory, "A lookout over clouds, tides and stars, with a journal of the village's milestones.", std::nullopt, 1, 0, std::nullopt},
    {"castle_keep", "Castle Keep", 4, ThingKind::landmark, k_castle_keep, "A civic keep with archives, a bell and guest rooms. Opens the Realm era.", "harbor", 1, 0, std::nullopt},
    {"founding_boat", "Founding Boat", 5, ThingKind::item, k_founding_boat, "Carries a founding hamper to one of your other villages.", "boatyard", 0, 0, std::nullopt},
    {"village_charter", "Village Charter", 5, ThingKind::charter, k_village_charter, "Charters one of your other villages: it starts out with its Meeting Hall raised.", std::nullopt, 0, 0, std::nullopt},
    {"communal_orchard", "Communal Orchard", 5, ThingKind::building, k_communal_orchard, "A landscaped commons of fruit trees and picnic spots.", std::nullopt, 1, 0, std::nullopt},
    {"story_pavilion", "Story Pavilion", 5, ThingKind::building, k_story_pavilion, "Shows the village's milestones, and hosts story evenings.", std::nullopt, 1, 0, std::nullopt},
    {"keepsake_quilt", "Keepsake Quilt", 5, ThingKind::item, k_keepsake_quilt, "A quilt of the village's crests and memories.", "weavers_cottage", 0, 0, std::nullopt},
    {"bench", "Bench", 1, ThingKind::decoration, k_bench, "Somewhere to sit by the square.", "carpenters_bench", 12, 0, std::nullopt},
    {"lantern_post", "Lantern Post", 1, ThingKind::decoration, k_lantern_post, "Lights the lanes at night.", std::nullopt, 12, 0, std::nullopt},
    {"grain_border", "Grain Border", 1, ThingKind::decoration, k_grain_border, "A border of planted grain along a path.", std::nullopt, 12, 0, std::nullopt},
    {"flower_wheelbarrow", "Flower Wheelbarrow", 2, ThingKind::decoration, k_flower_wheelbarrow, "A planter on a wheelbarrow, with seasonal flowers.", "carpenters_bench", 12, 0, std::nullopt},
    {"stone_path", "Stone Path", 2, ThingKind::decoration, k_stone_path, "Paving stones between the cottages.", "stonemasons_shed", 12, 0, std::nullopt},
    {"rope_fence", "Rope Fence", 2, ThingKind::decoration, k_rope_fence, "Posts and rope around a garden.", std::nullopt, 12, 0, std::nullopt},
    {"bunting", "Bunting", 2, ThingKind::decoration, k_bunting, "Flags strung across the square.", std::nullopt, 12, 0, std::nullopt},
    {"feather_cushions", "Feather Cushions", 2, ThingKind::decoration, k_feather_cushions, "Cushions for the benches.", std::nullopt, 12, 0, std::nullopt},
    {"village_banner", "Village Banner", 2, ThingKind::decoration, k_village_banner, "The village's banner on a pole. 4 cloth, or 40 coins.", std::nullopt, 12, 0, 40},
    {"handcart", "Handcart", 3, ThingKind::decoration, k_handcart, "A picnic, bookstall or flower-market cart.", "carpenters_bench", 4, 0, std::nullopt},
}};

namespace {

// Amounts are for one run, and runs are whole: a need of 5 plank takes 3 runs and leaves 1 over.
constexpr Amount k_saw[] = {{"lumber", 1}};
constexpr Amount k_planks[] = {{"plank", 2}};
constexpr Amount k_dress[] = {{"stone", 2}};
constexpr Amount k_cut_stone[] = {{"cut_stone", 1}};
constexpr Amount k_mill[] = {{"wheat", 2}};
constexpr Amount k_flour[] = {{"flour", 1}};
constexpr Amount k_twist[] = {{"hay", 4}};
constexpr Amount k_rope[] = {{"rope", 1}};
constexpr Amount k_weave[] = {{"wool", 2}};
// Flax is a second way to cloth: the linen recipe gives the same k_cloth as the wool one, so there
// is no separate linen good.
constexpr Amount k_linen[] = {{"flax", 2}};
constexpr Amount k_cloth[] = {{"cloth", 1}};
constexpr Amount k_bake[] = {{"flour", 1}, {"egg", 1}};
constexpr Amount k_bread[] = {{"bread", 2}};
constexpr Amount k_smoke[] = {{"fish", 2}, {"lumber", 1}};
constexpr Amount k_smoked[] = {{"smoked_fish", 2}};

constexpr Amount k_hens_feed[] = {{"wheat", 1}};
// One feeding: a wheat in, 2 egg and a feather out. No recipe gives egg, feather or wool, so
// whatever costs them depends on the flocks.
constexpr Amount k_hens_give[] = {{"egg", 2}, {"feather", 1}};
constexpr Amount k_sheep_feed[] = {{"hay", 2}};
constexpr Amount k_sheep_give[] = {{"wool", 1}};

constexpr Amount k_gathering[] = {{"bread", 6}, {"fish", 4}, {"cloth", 2}};
constexpr std::string_view k_gathering_needs[] = {"festival_green"};
constexpr Amount k_fair[] = {{"bread", 20}, {"fish", 12}, {"cloth", 6}, {"barrel", 2}};
constexpr std::string_view k_fair_needs[] = {"festival_green", "harbor"};

// Lists of [good, amount] keep the table's order: the Quarry's cost becomes
// [["hay",12],["lumber",3]], and a starter's empty cost becomes [].
Json pairs(Amounts list) {
  Json out = Json::array();
  for (const auto& [good, amount] : list) out.push_back(Json::array({std::string(good), amount}));
  return out;
}

template <typename Table>
Json table_json(const Table& table) {
  Json out = Json::array();
  // Json(entry) is built by the to_json overload for the entry's type, so a table of a new type
  // needs an overload of its own.
  for (const auto& entry : table) out.push_back(Json(entry));
  return out;
}

// A linear search with an exact, case-sensitive match. The pointer refers into the constant table,
// so callers neither own nor free it; an unknown id gives null, and of two equal ids the first row
// wins.
template <typename Table>
auto find_in(const Table& table, std::string_view id) -> decltype(&table[0]) {
  for (const auto& entry : table)
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace

// The id is usually the good made, but "linen" makes cloth: read `gives`, not the id, to learn
// what comes out.
const std::array<Recipe, 8> RECIPES{{
    {"plank", "Saw planks", "carpenters_bench", k_saw, k_planks},
    {"cut_stone", "Dress stone", "stonemasons_shed", k_dress, k_cut_stone},
    {"flour", "Mill flour", "flour_mill", k_mill, k_flour},
    {"rope", "Twist rope", "ropewalk", k_twist, k_rope},
    {"cloth", "Weave cloth", "weavers_cottage", k_weave, k_cloth},
    {"linen", "Weave linen", "weavers_cottage", k_linen, k_cloth},
    {"bread", "Bake bread", "communal_oven", k_bake, k_bread},
    {"smoked_fish", "Smoke fish", "smokehouse", k_smoke, k_smoked},
}};

const std::array<Flock, 2> FLOCKS{{
    {"hens", "henhouse", k_hens_feed, 6, k_hens_give},
    {"sheep", "sheepfold", k_sheep_feed, 6, k_sheep_give},
}};

// The fair's id is spelled "harbour_fair" although the building it needs is "harbor"; lookups
// match letter by letter, so neither spelling can stand in for the other.
const std::array<Festival, 2> FESTIVALS{{
    {"gathering", "Village gathering", k_gathering, k_gathering_needs},
    {"harbour_fair", "Harbour fair", k_fair, k_fair_needs},
}};

const std::array<std::string_view, 12> SKIFF_FINDS{
    "a spiral whelk shell", "a pink scallop", "a cowrie",   "a sand dollar",   "a razor shell", "a periwinkle",
    "a watercolour of the cove at dawn", "a mermaid's purse", "sea glass, green", "sea glass, blue", "a limpet",
    "a cockle"};

const std::array<std::string_view, 8> SAILBOAT_FINDS{
    "a herringbone weave",     "a wave-and-gull pattern", "a lighthouse stripe",  "a compass-rose quilt square",
    "a view of the sea stacks", "a fisherman's knot",      "a starry-night pattern", "a view of the far cliffs"};

std::string_view kind_name(ThingKind k) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. The return below the switch covers a value that matches no case.
  switch (k) {
    case ThingKind::starter: return "starter";
    case ThingKind::building: return "building";
    case ThingKind::landmark: return "landmark";
    case ThingKind::item: return "item";
    case ThingKind::land: return "land";
    case ThingKind::decoration: return "decoration";
    case ThingKind::charter: return "charter";
  }
  return "building";
}

const Thing* thing(std::string_view id) { return find_in(THINGS, id); }
const Recipe* recipe(std::string_view id) { return find_in(RECIPES, id); }
const Flock* flock(std::string_view id) { return find_in(FLOCKS, id); }
const Festival* festival(std::string_view id) { return find_in(FESTIVALS, id); }

// Goods that are no catalogue things, such as "hay", come back as their own id. The result is then
// the caller's view, so the text behind `id` has to outlive it.
std::string_view name_of(std::string_view id) {
  const Thing* t = thing(id);
  return t ? t->name : id;
}

// Tries the recipes, then the flocks, then the two goods gathered at a building, then items:
// "cloth" gives weavers_cottage, "egg" henhouse, "fish" dock and "barrel" carpenters_bench.
// nullopt means that no maker is listed, as with "hay", "lumber" or "wheat".
std::optional<std::string_view> maker_of(std::string_view good) {
  auto gives = [&](Amounts list) {
    return std::any_of(list.begin(), list.end(), [&](const Amount& a) { return a.first == good; });
  };
  for (const Recipe& r : RECIPES)
    if (gives(r.gives)) return r.at;
  for (const Flock& f : FLOCKS)
    if (gives(f.gives)) return f.at;
  // What the tick gathers at a building of its own.
  if (good == "stone") return "quarry";
  if (good == "fish") return "dock";
  // The kind test matters because `needs` is also set on things that are not items: without it
  // "castle_keep" would answer harbor and "bench" carpenters_bench.
  if (const Thing* t = thing(good); t && t->kind == ThingKind::item && t->needs) return *t->needs;
  return std::nullopt;
}

std::uint8_t era(const std::function<bool(std::string_view)>& has) {
  std::uint8_t e = 1;
  // Landmarks count only as an unbroken run from the first: with the first two standing and the
  // third missing the result is 3, and with the first missing it is 1 whatever else stands.
  for (std::string_view landmark : LANDMARKS) {
    if (!has(landmark)) break;
    ++e;
  }
  return e;
}

std::string_view era_name(std::uint8_t era) {
  // Eras count from 1 and the array from 0. Keeping to the range is the caller's duty, since the
  // assert is gone in builds with NDEBUG.
  assert(era >= 1 && era <= std::size(ERA_NAMES));
  return ERA_NAMES[era - 1];
}

void to_json(Json& j, const Thing& t) {
  j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["era"] = t.era;
  j["kind"] = kind_name(t.kind);
  j["cost"] = pairs(t.cost);
  j["does"] = t.does;
  // An absent workshop or coin price is written as null, so the key is present in every row and
  // readers need not test for it.
  j["needs"] = t.needs ? Json(*t.needs) : Json(nullptr);
  j["max"] = t.max;
  j["plots"] = t.plots;
  j["coins"] = t.coins ? Json(*t.coins) : Json(nullptr);
}

void to_json(Json& j, const Recipe& r) {
  j = Json{{"id", r.id}, {"name", r.name}, {"at", r.at}, {"takes", pairs(r.takes)}, {"gives", pairs(r.gives)}};
}

void to_json(Json& j, const Flock& f) {
  j = Json{{"id", f.id}, {"at", f.at}, {"feed", pairs(f.feed)}, {"turns", f.turns}, {"gives", pairs(f.gives)}};
}

void to_json(Json& j, const Festival& f) {
  // Starting from an explicit array keeps an empty list of needs as [] instead of null.
  Json needs = Json::array();
  for (std::string_view n : f.needs) needs.push_back(n);
  j = Json{{"id", f.id}, {"name", f.name}, {"cost", pairs(f.cost)}, {"needs", std::move(needs)}};
}

Json things_json() { return table_json(THINGS); }
Json recipes_json() { return table_json(RECIPES); }
Json flocks_json() { return table_json(FLOCKS); }
Json festivals_json() { return table_json(FESTIVALS); }

}  // namespace tolvet::economy
