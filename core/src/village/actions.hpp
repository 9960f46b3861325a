#pragma once

// The village actions the user (and the agents' building) take on a settlement: making things,
// crafting, giving to landmarks and taking back, chartering, boat outings, the Grain Patch, the
// flocks and the festivals. Each checks its preconditions in a fixed order and refuses with one
// sentence, then pays from the stock and records what the payment bought in the same transaction,
// under one hold of the database lock; a failure at any step leaves the stock and the village as
// they were. Every action that changes the village ends with the event "roads".

#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/village_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::village {

// Makes one catalogue thing, paid in goods or (`coins`) at its coin price.
void make_thing(const Tolvet& t, std::int64_t tolvet_id, std::string_view thing_id, bool coins);
// Runs a workshop recipe `times` times (1 to 1000); the amount of its first good made.
std::int64_t craft(const Tolvet& t, std::int64_t tolvet_id, std::string_view recipe_id, std::int64_t times);
// The same on a database the caller holds, inside the caller's transaction; emits nothing.
std::int64_t craft(Db& db, std::int64_t tolvet_id, std::string_view recipe_id, std::int64_t times);
// Gives goods toward a landmark: those named in `goods` (capped at what is still needed), or
// without `goods` all that is still needed, as far as the stores hold them. Whether the landmark
// is now finished.
bool contribute(const Tolvet& t, std::int64_t tolvet_id, std::string_view landmark,
                const std::optional<Goods>& goods, bool coins);
// Takes back everything given to a landmark that is not finished.
void withdraw(const Tolvet& t, std::int64_t tolvet_id, std::string_view landmark);
// The same on a database the caller holds, inside the caller's transaction; emits nothing.
void withdraw(Db& db, std::int64_t tolvet_id, std::string_view landmark);
// Gives another settlement a charter: its Meeting Hall is raised, and what it had given toward it
// goes back to its stores.
void charter(const Tolvet& t, std::int64_t tolvet_id, std::int64_t target);
// Sends a boat out; the text it brings home.
std::string outing(const Tolvet& t, std::int64_t tolvet_id, std::string_view boat);

// Stores the Grain Patch plan (three crop ids) and plants its empty spaces.
void set_patch_plan(const Tolvet& t, std::int64_t tolvet_id, const std::vector<std::string>& crops);
// Plants the empty spaces of the Grain Patch in plan order, one seed each, while seed lasts.
void plant_patch(Db& db, std::int64_t tolvet_id);
void plant_patch(const Tolvet& t, std::int64_t tolvet_id);
// Pays `times` feedings (1 to 100) and queues them.
void feed_flock(const Tolvet& t, std::int64_t tolvet_id, std::string_view flock, std::int64_t times);
void flock_auto(const Tolvet& t, std::int64_t tolvet_id, std::string_view flock, bool on);
void start_festival(const Tolvet& t, std::int64_t tolvet_id, std::string_view festival);
void end_festival(const Tolvet& t, std::int64_t tolvet_id);

// The keepsake a festival started at `unix_seconds` leaves: "a keepsake from the village gathering
// of 5 March 2026" (the date in UTC, English month names whatever the locale).
std::string keepsake(std::string_view festival_name, std::int64_t unix_seconds);

}  // namespace tolvet::village
