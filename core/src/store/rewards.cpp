// Rewards paid into a settlement's stock, once per source key, with fractions carried over.
#include "store/db.hpp"
#include "store/time.hpp"

#include <cmath>
#include <fmt/format.h>

namespace tolvet {

namespace {

// A sum that falls short of a whole number by less than this counts as that whole number.
constexpr double kWholeTolerance = 0.000000001;
// Whole units beyond this cannot be added to a 64-bit amount.
constexpr double kLargestReward = 9.0e18;

}  // namespace

std::int64_t Db::award(std::int64_t tolvet_id, std::string_view source_key, std::string_view resource,
                       std::optional<std::int64_t> turn_id, double amount) {
  if (!(amount > 0)) return 0;
  if (!std::isfinite(amount) || amount > kLargestReward)
    throw Error(fmt::format("the reward {} for \"{}\" is too large", amount, source_key));
  // The reward row, the carry and the stock change land together or not at all: a key is never
  // marked paid unless its goods arrived.
  Tx tx(*this);
  run("INSERT OR IGNORE INTO rewards(source_key, tolvet_id, resource, amount, turn_id, created_at) "
      "VALUES(?,?,?,?,?,?)",
      source_key, tolvet_id, resource, amount, turn_id, db::now());
  if (changes() == 0) return 0;
  const double carry =
      one<double>("SELECT carry FROM reward_carry WHERE tolvet_id=? AND resource=?", tolvet_id, resource).value_or(0.0);
  const double total = carry + amount;
  const double whole = std::floor(total + kWholeTolerance);
  const double rest = std::max(total - whole, 0.0);
  run("INSERT INTO reward_carry(tolvet_id, resource, carry) VALUES(?,?,?) "
      "ON CONFLICT(tolvet_id, resource) DO UPDATE SET carry=excluded.carry",
      tolvet_id, resource, rest);
  const auto units = static_cast<std::int64_t>(whole);
  if (units >= 1) stock_add(tolvet_id, resource, units);
  tx.commit();
  return units;
}

}  // namespace tolvet
