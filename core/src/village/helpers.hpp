#pragma once

// Small steps the village actions share.

#include "engine/engine.hpp"
#include "store/db.hpp"
#include "village/catalogue.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvet::village {

// A display name in lower case ("Harbour fair" -> "harbour fair"); names are ASCII.
std::string lower(std::string_view text);

// A list of amounts, each multiplied by n, as a payment from the stock takes it.
std::vector<std::pair<std::string, std::int64_t>> times_n(economy::Amounts list, std::int64_t n);

// Holds the settlement's own lock: the tick, the prompt award and the carts of one settlement run
// one at a time, so counters and stock read by one are never rewritten under it by another. Take
// it before the database lock, never while holding it.
std::unique_lock<std::mutex> settlement_lock(const Tolvet& t, std::int64_t tolvet_id);

// Runs `step` on the database under one hold of its lock and one transaction, committed when the
// step returns; a throw rolls everything back.
template <typename Step>
auto in_transaction(const Tolvet& t, Step&& step) {
  auto db = t.db();
  Tx tx(*db);
  if constexpr (std::is_void_v<decltype(step(*db))>) {
    step(*db);
    tx.commit();
  } else {
    auto result = step(*db);
    tx.commit();
    return result;
  }
}

}  // namespace tolvet::village
