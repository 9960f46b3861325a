#pragma once

// Goods that travel between friends' settlements, as goods maps (good name to count): which goods
// may be offered, which may travel in a trade link and how many, how a map is read from what the
// cloud service sends, how it is written in a link, and the payment list the stores take. Pure
// functions: no store, no network.

#include "base/json.hpp"
#include "store/village_records.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::trade {

// The goods a settlement may offer a friend.
inline constexpr std::array<std::string_view, 16> kTradable = {
    "hay",   "egg",   "flax",  "rope",  "wool",   "fish",    "stone",     "wheat",
    "plank", "flour", "cloth", "bread", "lumber", "feather", "cut_stone", "seed_grain"};
// The most of one good a trade link may carry.
inline constexpr std::int64_t kLinkLimit = 1000;
// The largest count read from the service or a friend; anything above is not a believable count.
inline constexpr std::int64_t kLargestCount = 1'000'000'000;

// Whether the good may be offered at all (exact bytes: case matters, nothing trimmed).
bool tradable(std::string_view good);
// Whether the good may travel in a trade link: the tradable goods but fish, which go only by boat.
bool link_good(std::string_view good);

// The goods of a trade link: entries of 1 or more, each a link good of at most 1000. Refuses an
// empty map with "say which goods, and how many" and the first bad entry by name with "{} can't be
// traded like that".
Goods clean(const Goods& goods);
// A goods map read from anything the service sent: members of a JSON object that name a tradable
// good with a whole count from 1 to 1,000,000,000; everything else is skipped. Never fails.
Goods goods(const Json& value);
// The map as a trade link writes it: "stone:3,wheat:2" (empty map: "").
std::string goods_text(const Goods& goods);
// Every entry as one (good, count) line in the map's order, unfiltered: what the stores' payment takes.
std::vector<std::pair<std::string, std::int64_t>> costs(const Goods& goods);
// A goods map as a JSON object.
Json to_json(const Goods& goods);

}  // namespace tolvet::trade
