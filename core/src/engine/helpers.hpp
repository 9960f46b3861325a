#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Small pure computations of engine operations whose main work lives elsewhere.
namespace tolvet::helpers {

// The iPhone-app push targets for these push endpoints: {"token", "sandbox"} each.
std::vector<Json> apns_targets(const std::vector<std::string>& endpoints);

// The goods a settlement may offer for trade: every good with a count of 1 or more, by name.
std::vector<std::pair<std::string, std::int64_t>> trade_offer_goods(const std::map<std::string, std::int64_t>& stock);

// The goods part of a construction cost: every entry whose name does not begin with "coin".
std::vector<std::pair<std::string, std::int64_t>> construction_goods(const std::map<std::string, std::int64_t>& cost);

// The lines that explain a failed sign-in: the last two lines that are neither blank nor carry a
// sign-in link (as `link_in` finds them), newest first.
std::vector<std::string> signin_failure_lines(
    const std::vector<std::string>& lines,
    const std::function<std::optional<std::string>(const std::string&)>& link_in);

}  // namespace tolvet::helpers
