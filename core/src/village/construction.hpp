#pragma once

// Each settlement's one construction (the open project): choosing a thing from the catalogue,
// giving it a site, advancing it with spare goods from the stores (crafting missing goods at the
// village's workshops), finishing it, abandoning it with everything given back, taking a finished
// building down for half its cost, and the reserves construction leaves in the stores.
//
// Everything that changes a construction runs under the settlement's own lock, so two advances of
// one settlement never both take the goods for one need; goods taken from the stores and their
// delivery are written in one transaction, so a failure gives back what it took.

#include "engine/engine.hpp"
#include "store/db.hpp"
#include "store/village_records.hpp"
#include "village/placements.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::construction {

// The current construction as the interface shows it.
struct Construction {
  std::string thing;
  std::optional<Placement> placement;  // none also when the stored site is gone
  Goods progress;                      // delivered so far, coin rows left out
  std::vector<std::pair<std::string, std::int64_t>> cost;
  std::optional<std::string> waiting;  // what it waits for, none when nothing is missing
  std::optional<std::int64_t> plan_id;
};
void to_json(Json& j, const Construction& c);

// What "contribute_construction" answers: whether it finished and what it added.
struct Contribution {
  bool finished = false;
  Goods added;
  std::optional<std::string> waiting;
};

// The settlement's construction, or none. "unknown project {}" when the stored thing is not in the
// catalogue.
std::optional<Construction> construction(Db& db, std::int64_t tolvet_id);
std::optional<Construction> construction(const Tolvet& t, std::int64_t tolvet_id);

// How much of a good construction may take: the stock less what the settlement's reserve keeps
// (its fixed amount or its share of the stock, whichever is more), never below 0.
std::int64_t spare(Db& db, std::int64_t tolvet_id, std::string_view resource);

// One advance on a database the caller holds, inside one transaction of its own: crafts what it
// can, takes what is spare and records it as delivered, and finishes the construction when
// nothing is missing. Whether it finished, and whether it changed anything. The caller holds the
// settlement's lock.
struct Advance {
  bool finished = false;
  bool changed = false;
};
Advance advance(Db& db, std::int64_t tolvet_id);

// Advances the settlement's construction; true when this call finished it. Emits `roads` when it
// changed anything.
bool advance_construction(const Tolvet& t, std::int64_t tolvet_id);

// Chooses a thing to build (a different current one is abandoned first, and stays abandoned when
// the new choice is refused), then advances it at once. None when it finished in that advance.
std::optional<Construction> choose_construction(const Tolvet& t, std::int64_t tolvet_id, std::string_view thing,
                                                std::optional<std::int64_t> plan_id = std::nullopt);

// Why the catalogue holds a thing back now, in its order: a later era, the building it needs, its
// limit, no free plot (as choosing refuses them), else the buildings the village lacks for the goods
// of its cost that the stores cannot cover ("the Lantern Post needs a Carpenter's Bench and a
// Quarry"), without which it would wait without end. None when it can be started.
std::optional<std::string> held_back(const Tolvet& t, std::int64_t tolvet_id, std::string_view thing);

// Gives the construction its site at (x, z, rot), or moves its site, then advances it.
Construction place_construction(const Tolvet& t, std::int64_t tolvet_id, double x, double z, double rot);

// Drops the construction: what was delivered goes back to the stores, its site is removed and an
// approved plan goes back to the board.
void abandon_construction(const Tolvet& t, std::int64_t tolvet_id);

// The request "contribute_construction": one advance, reporting what it delivered.
Contribution contribute_construction(const Tolvet& t, std::int64_t tolvet_id);

// Takes a finished building down: its count drops by one, half of each cost line (rounded down)
// goes back to the stores and its placement is removed. What was given back.
Goods dismantle(const Tolvet& t, std::int64_t tolvet_id, std::int64_t placement_id);

// Stores a reserve (fixed at least 0, percent within 0..100), or deletes it when it keeps nothing.
void set_reserve(const Tolvet& t, std::int64_t tolvet_id, std::string_view resource, std::int64_t fixed,
                 double percent);

}  // namespace tolvet::construction
