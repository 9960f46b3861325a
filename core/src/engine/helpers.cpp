/*
 * Filters and reshapes lists for the engine: each function builds a new result from its arguments
 * alone, in the order it walks them.
 */
#include "engine/helpers.hpp"

namespace tolvet::helpers {

// An endpoint with neither marker still gets an entry, with an empty token, so entry i answers
// endpoint i. "apns-dev:ab" gives token "ab" with sandbox true, "apns:ab" the same token with
// false.
std::vector<Json> apns_targets(const std::vector<std::string>& endpoints) {
  std::vector<Json> out;
  for (const auto& e : endpoints) {
    std::string token;
    bool sandbox = false;
    if (e.size() > 8 && e.starts_with("apns-dev:")) {
      token = e.substr(9);
      sandbox = true;
    } else if (auto at = e.find("apns:"); at != std::string::npos) {
      token = e.substr(at + 5);
    }
    out.push_back(Json{{"token", token}, {"sandbox", sandbox}});
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> trade_offer_goods(const std::map<std::string, std::int64_t>& stock) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [name, count] : stock)
    if (count >= 1) out.emplace_back(name, count);
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> construction_goods(const std::map<std::string, std::int64_t>& cost) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  // Matching by prefix drops "coins" as well as "coin".
  for (const auto& [name, count] : cost)
    if (!name.starts_with("coin")) out.emplace_back(name, count);
  return out;
}

std::vector<std::string> signin_failure_lines(
    const std::vector<std::string>& lines,
    const std::function<std::optional<std::string>(const std::string&)>& link_in) {
  std::vector<std::string> out;
  // Walks back from the newest line and stops at two kept; skipped lines don't count towards them.
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < 2; ++it) {
    if (it->find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    if (link_in && link_in(*it)) continue;
    out.push_back(*it);
  }
  return out;
}

}  // namespace tolvet::helpers
