#pragma once

// Where things and cottages stand on a settlement's village ground: checking a spot (inside the
// village, off bad ground, clear of every other footprint), placing and moving cottages and things,
// putting what stands without a spot onto the spots the village view proposes, the agents' placed
// flag and the terrain zones. Each check runs under the same hold of the database lock as the
// write it allows, so two placements at once cannot both take one spot.

#include "engine/engine.hpp"
#include "rpc/payloads.hpp"
#include "store/db.hpp"
#include "village/placements.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::construction {

// The village is the disc of this radius around (0, 0).
inline constexpr double kVillageRadius = 60.0;

// The footprint radius of a placed thing: by catalogue kind (building 2.5, landmark 4, item 2,
// land 2.5, decoration 1; a cottage and anything else 2), or the radius its model is drawn in
// where that is larger (a cottage 3.6, the quarry 3.7, the communal orchard 9.8, ...).
double footprint(std::string_view thing);
// The footprint of an agent's house, as it is drawn: the Mayor's house (4.4), a cottage with the
// annexes of merged agents (6.1), or a plain cottage.
double house_footprint(const AgentRow& agent);

// Why `thing` may not stand at (x, z) in the settlement, or none when it may: "that isn't a place",
// "that's outside the village", "the ground there is {zone kind}" or "that's too close to {what}".
// `leave_out` is a placement that does not count (the one being moved); `agent_id` is the agent
// whose cottage this is, whose house's footprint it then takes. A cottage placed for an agent has
// its house's footprint, and the Mayor's house counts on the Mayor's plot while it has no
// placement ("that's too close to the Mayor's house"). Store errors pass up.
std::optional<std::string> placement_problem(Db& db, std::int64_t tolvet_id, std::string_view thing,
                                             std::optional<std::int64_t> leave_out, double x, double z,
                                             std::optional<std::int64_t> agent_id = std::nullopt);
std::optional<std::string> placement_problem(const Tolvet& t, std::int64_t tolvet_id, std::string_view thing,
                                             std::optional<std::int64_t> leave_out, double x, double z,
                                             std::optional<std::int64_t> agent_id = std::nullopt);

// Moves a placement of the settlement to (x, z, rot), checking the spot without the placement
// itself; sites and built things move alike. The placement as it now stands.
Placement relocate(Db& db, std::int64_t tolvet_id, std::int64_t placement_id, double x, double z, double rot);
// The same, emitting `roads`.
Placement relocate(const Tolvet& t, std::int64_t tolvet_id, std::int64_t placement_id, double x, double z,
                   double rot);

// Puts the agent's cottage at the spot in the agent's own settlement, or moves the cottage it has;
// either way the agent is placed from then on. Emits `roads`. Throws the spot's problem as its
// sentence, or the store's error (an unknown agent among them).
Placement place_cottage(const Tolvet& t, std::int64_t agent_id, double x, double z, double rot);

// Puts unplaced things and cottages of the settlement on the proposed spots, in order; the number
// placed. A cottage put down this way places its agent. Without `automatic` each spot is checked
// and a spot that fits nothing or is refused ends the call (what was placed before stays); with
// it, such spots are skipped and only the village's radius around the centre is checked.
std::int64_t place_existing(const Tolvet& t, std::int64_t tolvet_id, const std::vector<rpc::ExistingSpot>& spots,
                            bool automatic);

// Whether the agent may take turns: its flag is set or its cottage stands. True when it cannot be
// told (a missing agent too), so that no agent is ever held back by a failed read.
bool agent_placed(const Tolvet& t, std::int64_t agent_id);
// Marks the agent's cottage as still to be placed; touches no placement and emits nothing.
void agent_needs_placing(const Tolvet& t, std::int64_t agent_id);

// Replaces every terrain zone with these, all or nothing. Nothing is checked and nothing emitted.
void set_terrain_zones(const Tolvet& t, const std::vector<rpc::Zone>& zones);

}  // namespace tolvet::construction
