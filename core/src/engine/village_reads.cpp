/*
 * Works out a village's dock wait and its untouched starting state from the arguments alone, so
 * the same settlement gets the same answer each time.
 */
#include "engine/village_reads.hpp"

namespace tolvet {

std::int64_t dock_next(std::int64_t tolvet_id, std::int64_t catches) {
  // Unsigned, so the products wrap around instead of overflowing. The remainder is 0 to 2, which
  // gives 3 to 5: settlement 0 with 0 catches mixes to 0 and waits 3.
  std::uint64_t x = (static_cast<std::uint64_t>(tolvet_id) * 0x9E3779B97F4A7C15ULL) ^
                    (static_cast<std::uint64_t>(catches) * 0xBF58476D1CE4E5B9ULL);
  std::uint64_t y = x ^ (x >> 31);
  return 3 + static_cast<std::int64_t>(y % 3);
}

Json new_village_state(std::int64_t tolvet_id) {
  Json v = Json::object();
  v["tolvet_id"] = tolvet_id;
  v["era"] = 1;
  v["era_name"] = std::string(kEraNames[0]);
  v["next_landmark"] = "meeting_hall";
  v["plots_used"] = 0;
  v["plots_total"] = 20;
  for (const char* counter : {"coppice", "felled", "quarry", "quarried", "dock_wait", "catches"}) v[counter] = 0;
  v["dock_next"] = dock_next(tolvet_id, 0);
  v["flocks"] = Json::array();
  v["landmarks"] = Json::object();
  v["festival"] = nullptr;
  v["finds"] = Json::array();
  v["boats"] = Json::object();
  v["patch_plan"] = Json::array({"grain", "grain", "grain"});
  return v;
}

}  // namespace tolvet
