#pragma once

// Building the perfect hash of the stored asset table (see phash.hpp): used by the build-time
// generator, and by tests.

#include "phash.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvet::app {

// Hash and displace: buckets in falling size each take the first seed that puts all their keys into
// free slots. `seeds` gets one seed per bucket (asset_hash(key, 0) % seeds.size()) and `slots` the key
// index of each slot (asset_hash(key, seed) % slots.size()) or -1. False when no seed fits.
inline bool build_perfect_hash(const std::vector<std::string>& keys, std::vector<std::uint64_t>& seeds,
                               std::vector<std::int32_t>& slots) {
  const std::size_t n = keys.size();
  const std::size_t buckets = std::max<std::size_t>(1, n / 2 + 1);
  const std::size_t slot_count = std::max<std::size_t>(1, n + n / 4 + 1);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[asset_hash(keys[i], 0) % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
  seeds.assign(buckets, 0);
  slots.assign(slot_count, -1);
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint64_t seed = 1; seed < 10'000'000 && !placed; ++seed) {
      std::vector<std::size_t> taken;
      bool ok = true;
      for (std::size_t i : members[b]) {
        std::size_t s = asset_hash(keys[i], seed) % slot_count;
        if (slots[s] != -1 || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t k = 0; k < taken.size(); ++k) slots[taken[k]] = static_cast<std::int32_t>(members[b][k]);
      seeds[b] = seed;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}


}  // namespace tolvet::app
