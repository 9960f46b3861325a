/*
 * Supplies the per-settlement lock, plus the lower-casing and cost multiplying used for messages
 * and payments.
 */
#include "village/helpers.hpp"

#include <map>
#include <memory>

namespace tolvet::village {

std::unique_lock<std::mutex> settlement_lock(const Tolvet& t, std::int64_t tolvet_id) {
  // One lock per database file and settlement, kept for the life of the process (settlements are few).
  static std::mutex table_mu;
  static std::map<std::pair<std::string, std::int64_t>, std::unique_ptr<std::mutex>> table;
  // The pointer outlives the table's lock because entries are never removed. Waiting on the
  // settlement's mutex happens after that lock is released, so one busy settlement doesn't hold up
  // the others.
  std::mutex* mu = nullptr;
  {
    std::lock_guard lock(table_mu);
    auto& slot = table[{t.paths().database.string(), tolvet_id}];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An amount of 4 with n = 3 becomes 12.
std::vector<std::pair<std::string, std::int64_t>> times_n(economy::Amounts list, std::int64_t n) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [good, amount] : list) out.emplace_back(std::string(good), amount * n);
  return out;
}

}  // namespace tolvet::village
