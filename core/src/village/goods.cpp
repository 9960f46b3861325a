/*
 * Checks goods maps and turns them into link text, payment lines and JSON. Reading from outside is
 * lenient and skips what it can't use, while preparing a trade link is strict and throws. Both
 * rest on the same list of tradable goods, and no state is kept between calls.
 */
#include "village/goods.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tolvet::trade {

bool tradable(std::string_view good) {
  return std::find(kTradable.begin(), kTradable.end(), good) != kTradable.end();
}

bool link_good(std::string_view good) { return good != "fish" && tradable(good); }

Goods clean(const Goods& goods) {
  Goods kept;
  // Counts below 1 go before any name is checked: an unknown good at 0 is dropped quietly, at 1 it
  // is refused.
  for (const auto& [good, count] : goods)
    if (count >= 1) kept.emplace(good, count);
  if (kept.empty()) throw Error("say which goods, and how many");
  for (const auto& [good, count] : kept)
    if (!link_good(good) || count > kLinkLimit) throw Error(fmt::format("{} can't be traded like that", good));
  return kept;
}

Goods goods(const Json& value) {
  Goods out;
  if (!value.is_object()) return out;
  for (const auto& [good, count] : value.items()) {
    std::int64_t n = 0;
    // The unsigned case comes first because is_number_integer is true for unsigned numbers too,
    // and one above the int64 range would wrap if read as signed. Fractions such as 2.5 fall
    // through and are skipped.
    if (count.is_number_unsigned()) {
      const auto u = count.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      n = static_cast<std::int64_t>(u);
    } else if (count.is_number_integer()) {
      n = count.get<std::int64_t>();
    } else {
      continue;
    }
    if (n < 1 || n > kLargestCount || !tradable(good)) continue;
    out.emplace(good, n);
  }
  return out;
}

std::string goods_text(const Goods& goods) {
  std::string out;
  for (const auto& [good, count] : goods) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}:{}", good, count);
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> costs(const Goods& goods) {
  return {goods.begin(), goods.end()};
}

Json to_json(const Goods& goods) {
  // Starting from an object makes an empty map come out as {} and not null.
  Json out = Json::object();
  for (const auto& [good, count] : goods) out[good] = count;
  return out;
}

}  // namespace tolvet::trade
