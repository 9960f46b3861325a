/*
 * Decides whether a thing may stand at a spot on the village ground, and stores cottages there.
 * place_cottage finds the placement the agent already has, if any, passes it to placement_problem
 * as the one to ignore, and throws the refusal before anything is written. The checks treat each
 * thing and zone as a circle and stop at the first refusal: finite coordinates, village edge,
 * zones, then the settlement's other placements.
 */
#include "engine/placement.hpp"

#include "base/error.hpp"
#include "store/time.hpp"

#include <array>
#include <cmath>
#include <vector>

namespace tolvet::village {

namespace {

struct Placed {
  std::int64_t id = 0;
  std::string thing;
  double x = 0;
  double z = 0;
};

// How the refusal names what already stands there.
std::string name_of(const std::string& thing) { return thing == "cottage" ? "a cottage" : thing; }

}  // namespace

double footprint(std::string_view thing) {
  (void)thing;  // a cottage and every thing without a catalogue entry take 2
  return 2.0;
}

std::optional<std::string> placement_problem(Tolvet& t, std::int64_t tolvet_id, std::string_view thing,
                                             std::optional<std::int64_t> leave_out, double x, double z) {
  // Must come first: every comparison with NaN is false, so a NaN coordinate would slip through
  // all the distance checks below.
  if (!std::isfinite(x) || !std::isfinite(z)) return "that isn't a place";
  const double own = footprint(thing);
  // Touching the edge is inside.
  if (std::hypot(x, z) + own > kVillageRadius) return "that's outside the village";

  std::vector<std::pair<std::string, std::array<double, 3>>> zones;
  std::vector<Placed> placed;
  {
    auto db = t.db();
    auto zs = db->prepare("SELECT kind, x, z, r FROM terrain_zones ORDER BY id");
    while (zs.step()) zones.push_back({zs.text(0), {zs.real(1), zs.real(2), zs.real(3)}});
    auto ps = db->prepare("SELECT id, thing, x, z FROM placements WHERE tolvet_id=? ORDER BY id");
    ps.bind(1, tolvet_id);
    while (ps.step()) placed.push_back({ps.int64(0), ps.text(1), ps.real(2), ps.real(3)});
  }
  // The zone's radius and the thing's own must fit between the centres: with a zone of radius 5, a
  // cottage is refused at distance 6.9 and allowed at 7.
  for (const auto& [kind, c] : zones)
    if (std::hypot(c[0] - x, c[1] - z) < c[2] + own) return "the ground there is " + kind;
  for (const Placed& p : placed) {
    // Without this, a cottage moved by less than 4 (2 + 2) would collide with its own old spot.
    if (leave_out && p.id == *leave_out) continue;
    // Footprints that only touch are allowed.
    if (std::hypot(p.x - x, p.z - z) < footprint(p.thing) + own) return "that's too close to " + name_of(p.thing);
  }
  return std::nullopt;
}

std::int64_t place_cottage(Tolvet& t, std::int64_t agent_id, double x, double z, double rot) {
  AgentRow agent = t.db()->agent(agent_id);
  std::optional<std::int64_t> existing =
      t.db()->one<std::int64_t>("SELECT id FROM placements WHERE agent_id=? ORDER BY id", agent_id);
  if (auto problem = placement_problem(t, agent.tolvet_id, "cottage", existing, x, z)) throw Error(*problem);
  std::int64_t id = 0;
  {
    auto db = t.db();
    if (existing) {
      db->run("UPDATE placements SET x=?, z=?, rot=? WHERE id=?", x, z, rot, *existing);
      id = *existing;
    } else {
      // The new placement and the agent's placed flag commit together; if either write throws,
      // neither is kept.
      Tx tx(*db);
      db->run(
          "INSERT INTO placements(tolvet_id, thing, agent_id, x, z, rot, status, created_at) "
          "VALUES(?,'cottage',?,?,?,?,'built',?)",
          agent.tolvet_id, agent_id, x, z, rot, db::now());
      id = db->last_insert_id();
      db->run("UPDATE agents SET placed=1 WHERE id=?", agent_id);
      tx.commit();
    }
  }
  t.emit(ev::Roads{});
  return id;
}

void agent_needs_placing(Tolvet& t, std::int64_t agent_id) {
  t.db()->run("UPDATE agents SET placed=0 WHERE id=?", agent_id);
}

}  // namespace tolvet::village
