#pragma once

// Where things stand on a settlement's village ground: checking a spot, placing an agent's cottage,
// and marking a cottage as still to be placed. Only cottages are placed here so far; other Things
// get their footprint from the catalogue once it exists (until then every thing counts as 2).

#include "engine/engine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::village {

inline constexpr double kVillageRadius = 60.0;

// The footprint radius of a placed thing.
double footprint(std::string_view thing);

// Why `thing` may not stand at (x, z) in the settlement, or none when it may: "that isn't a place",
// "that's outside the village", "the ground there is {zone kind}" or "that's too close to {what}".
// `leave_out` is a placement that does not count (the one being moved). Store errors pass up.
std::optional<std::string> placement_problem(Tolvet& t, std::int64_t tolvet_id, std::string_view thing,
                                             std::optional<std::int64_t> leave_out, double x, double z);

// Puts the agent's cottage at the spot in the agent's own settlement (moving the one it has), marks
// the agent placed and emits `roads`. Answers the placement's id. Throws the spot's problem as its
// sentence, or the store's error (an unknown agent among them).
std::int64_t place_cottage(Tolvet& t, std::int64_t agent_id, double x, double z, double rot);

// Marks the agent's cottage as not placed yet: the agent takes no messages until it is.
void agent_needs_placing(Tolvet& t, std::int64_t agent_id);

}  // namespace tolvet::village
