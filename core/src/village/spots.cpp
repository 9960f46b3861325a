/*
 * Decides whether a thing may stand at a point of the village, and writes the spots that are
 * allowed. Things are treated as circles, whose radius is the larger of a value for their kind and
 * the reach of their drawn model. Moving, placing a cottage and placing existing things by hand
 * all ask placement_problem within the transaction that writes, so the layout checked is the one
 * changed. An agent's placed flag ties in: agent_needs_placing clears it, giving the cottage a
 * spot sets it, and agent_placed reads it together with the placements.
 */
#include "village/spots.hpp"

#include "base/error.hpp"
#include "store/records.hpp"
#include "store/seed.hpp"
#include "village/catalogue.hpp"
#include "village/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <map>

namespace tolvet::construction {

namespace {

constexpr std::string_view kMayorsHouse = "the Mayor's house";

// How a refusal names what already stands there.
std::string standing_name(const std::string& thing) {
  if (thing == "cottage") return "a cottage";
  // The catalogue's name is lowered to fit inside a sentence; a thing the catalogue doesn't know
  // is named by its bare id.
  if (const economy::Thing* t = economy::thing(thing)) return "the " + village::lower(t->name);
  return thing;
}

// How far from its spot the village view draws each model that reaches beyond its kind's
// footprint (rounded up to a tenth): a spot that keeps the footprints apart then never draws one
// model into another. Besides the catalogue's things and the plain cottage, two houses: the
// Mayor's, and a cottage with the annexes of agents merged into its own.
struct DrawnRadius {
  std::string_view thing;
  double radius;
};
// An entry has an effect only where it exceeds the kind's footprint, since the larger of the two
// is used. Raising one doesn't move what already stands; it counts at the next check.
constexpr DrawnRadius kDrawnRadii[] = {
    {"cottage", 3.6}, {"quarry", 3.7}, {"carpenters_bench", 3.2}, {"flour_mill", 3.9},
    {"meeting_hall", 4.9}, {"ropewalk", 4.9}, {"sheepfold", 4.1}, {"weavers_cottage", 3.8},
    {"communal_oven", 3.5}, {"stonemasons_shed", 3.6}, {"market_square", 5.0}, {"inn", 4.0},
    {"boatyard", 3.9}, {"marsh_garden", 3.9}, {"footbridge", 4.3}, {"shell_garden", 2.7},
    {"festival_green", 4.4}, {"harbor", 4.4}, {"communal_orchard", 9.8}, {"story_pavilion", 3.1},
    {"mayors_house", 4.4}, {"annexed_cottage", 6.1},
};

double drawn_radius(std::string_view key) {
  for (const DrawnRadius& d : kDrawnRadii)
    if (d.thing == key) return d.radius;
  // Zero leaves the kind's footprint to decide, as the callers take the maximum.
  return 0.0;
}

// The spacing by kind alone. A cottage is answered before the catalogue is asked, and an unknown
// thing gets the same 2.0.
double kind_footprint(std::string_view thing) {
  if (thing == "cottage") return 2.0;
  const economy::Thing* t = economy::thing(thing);
  if (!t) return 2.0;
  switch (t->kind) {
    case economy::ThingKind::building: return 2.5;
    case economy::ThingKind::landmark: return 4.0;
    case economy::ThingKind::land: return 2.5;
    case economy::ThingKind::decoration: return 1.0;
    default: return 2.0;
  }
}

}  // namespace

// For a cottage this is the larger of 2.0 and 3.6, so 3.6.
double footprint(std::string_view thing) { return std::max(kind_footprint(thing), drawn_radius(thing)); }

// Gives 4.4 for the Mayor, 6.1 for a cottage with merged agents and 3.6 for a plain one. The Mayor
// is tested first, so merged agents don't change the size of the Mayor's house.
double house_footprint(const AgentRow& agent) {
  if (agent.is_mayor) return std::max(footprint("cottage"), drawn_radius("mayors_house"));
  if (!agent.merged.empty()) return std::max(footprint("cottage"), drawn_radius("annexed_cottage"));
  return footprint("cottage");
}

// Returns the first reason against the spot, or nothing when it is free. Placements count whatever
// their status, so a site holds its ground as a finished building does. leave_out is the placement
// being moved, and agent_id tells whose house a cottage is, which sets its size.
std::optional<std::string> placement_problem(Db& db, std::int64_t tolvet_id, std::string_view thing,
                                             std::optional<std::int64_t> leave_out, double x, double z,
                                             std::optional<std::int64_t> agent_id) {
  // Must come first: comparisons with NaN are false, so such a point would pass every distance
  // test below.
  if (!std::isfinite(x) || !std::isfinite(z)) return "that isn't a place";
  // The settlement's living agents: a cottage's footprint is its house's.
  std::map<std::int64_t, AgentRow> agents;
  {
    auto s = db.prepare("SELECT * FROM agents WHERE tolvet_id=? AND removed_at IS NULL ORDER BY id");
    s.bind_all(tolvet_id);
    while (s.step()) {
      AgentRow a = db::agent_from(s);
      agents.emplace(a.id, std::move(a));
    }
  }
  // Null for a placement without an agent or with one no longer living here; the cottage then
  // counts at its plain size.
  auto house_of = [&](const std::optional<std::int64_t>& agent) -> const AgentRow* {
    if (!agent) return nullptr;
    auto it = agents.find(*agent);
    return it == agents.end() ? nullptr : &it->second;
  };
  auto footprint_of = [&](std::string_view what, const std::optional<std::int64_t>& agent) {
    const AgentRow* house = what == "cottage" ? house_of(agent) : nullptr;
    return house ? house_footprint(*house) : footprint(what);
  };
  const double own = footprint_of(thing, agent_id);
  // A footprint that just touches the edge is inside.
  if (std::sqrt(x * x + z * z) + own > kVillageRadius) return "that's outside the village";
  // The first zone in the table's order names the ground, even when a later one is nearer.
  for (const rpc::Zone& zone : zones(db)) {
    const double dx = zone.x - x, dz = zone.z - z;
    // A plain cottage beside a zone of radius 5 needs its centre at least 8.6 from the zone's
    // centre.
    if (std::sqrt(dx * dx + dz * dz) < zone.r + own) return "the ground there is " + zone.kind;
  }
  const std::vector<Placement> standing = placements(db, tolvet_id);
  for (const Placement& p : standing) {
    // Without this, a short move would be refused for being too close to the thing's own old spot.
    // Two plain cottages, for example, need 7.2 between their centres.
    if (leave_out && p.id == *leave_out) continue;
    const double dx = p.x - x, dz = p.z - z;
    // Footprints that only touch are allowed.
    if (std::sqrt(dx * dx + dz * dz) < footprint_of(p.thing, p.agent_id) + own) {
      const AgentRow* house = p.thing == "cottage" ? house_of(p.agent_id) : nullptr;
      return "that's too close to " + (house && house->is_mayor ? std::string(kMayorsHouse) : standing_name(p.thing));
    }
  }
  // The Mayor's house has no placement of its own until it is moved: it stands on the Mayor's plot.
  for (const auto& [id, agent] : agents) {
    // When the Mayor's own house is being placed, its old plot must not stand in the way.
    if (!agent.is_mayor || (agent_id && *agent_id == id)) continue;
    const bool placed = std::any_of(standing.begin(), standing.end(),
                                    [&](const Placement& p) { return p.thing == "cottage" && p.agent_id == id; });
    if (placed) continue;
    const seed::CottageSpot spot = seed::plot_spot(agent.plot);
    const double dx = spot.x - x, dz = spot.z - z;
    if (std::sqrt(dx * dx + dz * dz) < house_footprint(agent) + own)
      return "that's too close to " + std::string(kMayorsHouse);
  }
  return std::nullopt;
}

// Checks without a transaction, so the layout may change before a later write. The functions that
// write check again for themselves.
std::optional<std::string> placement_problem(const Tolvet& t, std::int64_t tolvet_id, std::string_view thing,
                                             std::optional<std::int64_t> leave_out, double x, double z,
                                             std::optional<std::int64_t> agent_id) {
  return placement_problem(*t.db(), tolvet_id, thing, leave_out, x, z, agent_id);
}

// Opens no transaction, so callers wrap it in theirs to keep the check and the update together.
// The result is read back from the store after the update.
Placement relocate(Db& db, std::int64_t tolvet_id, std::int64_t placement_id, double x, double z, double rot) {
  const Placement p = placement(db, placement_id);
  // Stops an id from another settlement from being moved through this one.
  if (p.tolvet_id != tolvet_id) throw Error("that isn't in this village");
  if (auto problem = placement_problem(db, tolvet_id, p.thing, p.id, x, z, p.agent_id)) throw Error(*problem);
  db.run("UPDATE placements SET x=?, z=?, rot=? WHERE id=?", x, z, rot, p.id);
  return placement(db, p.id);
}

Placement relocate(const Tolvet& t, std::int64_t tolvet_id, std::int64_t placement_id, double x, double z,
                   double rot) {
  // The event goes out only after the transaction has returned, so a refused move, which throws,
  // announces nothing.
  Placement moved = village::in_transaction(t, [&](Db& db) { return relocate(db, tolvet_id, placement_id, x, z, rot); });
  t.emit(ev::Roads{});
  return moved;
}

// Moves the agent's cottage if it has a placement and creates one if not. Either way the agent is
// marked as placed in the same transaction, so flag and placement change together.
Placement place_cottage(const Tolvet& t, std::int64_t agent_id, double x, double z, double rot) {
  Placement placed = village::in_transaction(t, [&](Db& db) {
    const AgentRow agent = db.agent(agent_id);
    const std::optional<std::int64_t> existing =
        db.one<std::int64_t>("SELECT id FROM placements WHERE agent_id=? ORDER BY id", agent_id);
    std::int64_t id = 0;
    if (existing) {
      // Moving the cottage also places an agent whose flag was left unset.
      id = relocate(db, agent.tolvet_id, *existing, x, z, rot).id;
    } else {
      if (auto problem = placement_problem(db, agent.tolvet_id, "cottage", std::nullopt, x, z, agent_id))
        throw Error(*problem);
      id = db.placement_built(agent.tolvet_id, "cottage", agent_id, x, z, rot);
    }
    db.run("UPDATE agents SET placed=1 WHERE id=?", agent_id);
    return placement(db, id);
  });
  t.emit(ev::Roads{});
  return placed;
}

// Gives spots to things that stand without one and returns how many were placed. Each spot has its
// own transaction, so a refusal partway keeps the spots already written. In automatic mode, spots
// that don't fit are skipped instead of refused.
std::int64_t place_existing(const Tolvet& t, std::int64_t tolvet_id, const std::vector<rpc::ExistingSpot>& spots,
                            bool automatic) {
  std::vector<Unplaced> found = unplaced(*t.db(), tolvet_id);
  // Shrinks as spots are used, so two spots for the same thing need two entries; with only one
  // left, the second finds nothing.
  std::list<Unplaced> open(found.begin(), found.end());
  if (spots.empty()) return 0;
  std::int64_t count = 0;
  for (const rpc::ExistingSpot& spot : spots) {
    auto fits = [&](const Unplaced& entry) {
      if (entry.thing != spot.thing) return false;
      // A cottage spot names its agent; one without an agent fits no cottage.
      if (spot.thing == "cottage") return spot.agent_id ? entry.agent_id == spot.agent_id : !entry.agent_id;
      return true;
    };
    auto entry = std::find_if(open.begin(), open.end(), fits);
    if (entry == open.end()) {
      if (automatic) continue;
      throw Error("there's no unplaced " + spot.thing + " to put there");
    }
    const bool inserted = village::in_transaction(t, [&](Db& db) {
      // Automatic spots are checked only for finite numbers and a centre within the village
      // radius. Zones, neighbours and the footprint at the edge are not looked at, so these spots
      // may overlap.
      if (automatic) {
        if (!std::isfinite(spot.x) || !std::isfinite(spot.z) || std::sqrt(spot.x * spot.x + spot.z * spot.z) > kVillageRadius)
          return false;
      } else if (auto problem =
                     placement_problem(db, tolvet_id, spot.thing, std::nullopt, spot.x, spot.z, entry->agent_id)) {
        throw Error(*problem);
      }
      db.placement_built(tolvet_id, entry->thing, entry->agent_id, spot.x, spot.z, spot.rot.value_or(0.0));
      // A cottage that stands lets its agent take turns, whatever its flag said.
      if (entry->agent_id) db.run("UPDATE agents SET placed=1 WHERE id=?", *entry->agent_id);
      return true;
    });
    if (!inserted) continue;
    // Erased only now because the transaction above still reads the entry. A skipped spot leaves
    // its entry open for a later one.
    open.erase(entry);
    ++count;
  }
  if (count > 0) t.emit(ev::Roads{});
  return count;
}

// An agent counts as placed by its flag or by a cottage placement, so a cottage is enough even
// when the flag is 0. An agent without a row counts as placed too.
bool agent_placed(const Tolvet& t, std::int64_t agent_id) {
  try {
    return t.db()
               ->one<std::int64_t>(
                   "SELECT placed<>0 OR EXISTS(SELECT 1 FROM placements WHERE agent_id=?1 AND thing='cottage') "
                   "FROM agents WHERE id=?1",
                   agent_id)
               .value_or(1) != 0;
  } catch (const std::exception&) {
    // A failed read also answers placed, so a store error doesn't make an agent look as if it were
    // waiting for a cottage.
    return true;
  }
}

// Clearing the flag also keeps the agent out of unplaced, which lists only agents whose flag is 1.
void agent_needs_placing(const Tolvet& t, std::int64_t agent_id) {
  t.db()->run("UPDATE agents SET placed=0 WHERE id=?", agent_id);
}

// Replaces the whole set, and an empty list leaves no zones. Delete and inserts share a
// transaction so that a failed insert doesn't leave the table half filled. Things already standing
// are not checked against the new zones.
void set_terrain_zones(const Tolvet& t, const std::vector<rpc::Zone>& zones) {
  village::in_transaction(t, [&](Db& db) {
    db.run("DELETE FROM terrain_zones");
    for (const rpc::Zone& z : zones)
      db.run("INSERT INTO terrain_zones(kind, x, z, r) VALUES(?,?,?,?)", z.kind, z.x, z.z, z.r);
  });
}

}  // namespace tolvet::construction
