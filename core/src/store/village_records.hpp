#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of the village game that the store reads and writes: a settlement's goods, its
// plantings and buildings, roads, routes and carts.
namespace tolvet {

// Good name to whole amount.
using Goods = std::map<std::string, std::int64_t, std::less<>>;

// Compact JSON text of a goods map, members sorted by name (the form kept in text columns).
std::string goods_text(const Goods& goods);
// Reads a goods map from text: nullopt unless the text is a JSON object whose every value is an
// integer within 64 bits.
std::optional<Goods> read_goods(std::string_view text);

// The goods of one settlement as the interface shows them.
struct Stock {
  std::int64_t tolvet_id = 0;
  std::int64_t lumber = 0;
  std::int64_t stone = 0;
  std::int64_t hay = 0;
  std::int64_t wheat = 0;
  std::int64_t seed_grain = 0;
  std::int64_t seed_tree = 0;
  std::int64_t grain = 0;  // plantings of kind "grain"
  std::int64_t tree = 0;   // plantings of kind "tree"
  std::int64_t prompt = 0;
  std::int64_t fish = 0;
  std::int64_t coin = 0;
  double saved_today = 0.0;
  double saved_total = 0.0;
  // Every other stock row whose amount is not 0.
  Goods other;

  // The amount of one good. The planting counts `grain` and `tree` are never answered here: those
  // names are looked up in `other` like any other name.
  std::int64_t get(std::string_view name) const;
  // The field of a good that has one, or nullptr (also for "grain" and "tree").
  std::int64_t* field(std::string_view name);
};

// One object; `other` is flattened into it, except names that are already members of the object.
void to_json(Json& j, const Stock& s);

// One crop or tree in the ground.
struct Planting {
  std::int64_t id = 0;
  std::int64_t tolvet_id = 0;
  std::string kind;
  std::int64_t growth = 0;
  std::int64_t ripe = 0;  // computed from `kind` with `ripe_mark`
};
void to_json(Json& j, const Planting& p);

// Growth units a planting of this kind needs to be ripe: ten per turn of the crop table, 150 for
// any kind outside it (trees).
std::int64_t ripe_mark(std::string_view kind);

// One kind of building of one settlement.
struct Built {
  std::int64_t tolvet_id = 0;
  std::string kind;
  std::int64_t level = 0;
};
void to_json(Json& j, const Built& b);

// The food summary of one settlement; the village world fills it.
struct Pantry {
  std::int64_t tolvet_id = 0;
  double rations = 0.0;
  bool hungry = false;
  std::vector<std::string> animals;
  std::int64_t turns_today = 0;
  std::int64_t library_notes = 0;
};
void to_json(Json& j, const Pantry& p);

// A road between two settlements, `a` < `b`.
struct Road {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t uses = 0;
  std::int64_t level = 0;
};
void to_json(Json& j, const Road& r);

// A route between two agents, `a` < `b`.
struct Route {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t uses = 0;
};
void to_json(Json& j, const Route& r);

// A cart of goods on its way; times are milliseconds since the Unix epoch.
struct Cart {
  std::int64_t id = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  Goods goods;
  std::int64_t left_at = 0;
  std::int64_t arrives_at = 0;
};
void to_json(Json& j, const Cart& c);

// The goods a trade offer holds until it is settled.
struct Escrow {
  std::int64_t tolvet_id = 0;
  Goods goods;
  std::optional<Goods> want;
};

// What an offer the service accepted brings to a settlement, recorded before it is received so that
// a failure on the way leaves it for later rather than losing it.
struct Receipt {
  std::int64_t offer_id = 0;
  std::int64_t tolvet_id = 0;
  Goods goods;
  bool construction = false;  // the goods feed the settlement's construction first
};

// A trade whose call to the service has not told how it ended. The goods it pays leave the stores
// in the same transaction that writes this record, before the call; the record stays until the
// answer, or the service's list of offers, says whether the service took the trade.
struct PendingTrade {
  enum class Kind { accept, offer };
  std::int64_t id = 0;
  Kind kind = Kind::accept;
  std::int64_t tolvet_id = 0;
  std::int64_t offer_id = 0;  // accept: the friend's offer taken up
  std::string to;             // offer: the friend it goes to
  Goods paid;                 // what left the stores
  Goods gets;                 // what the trade brings once it happens
  std::string boot;           // the run that made the call
  bool unsure = false;        // the call ended without an answer that tells
};

}  // namespace tolvet
