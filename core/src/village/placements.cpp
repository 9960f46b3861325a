// Reading the village's layout and the Builder's board back from the store.
#include "village/placements.hpp"

#include "store/row.hpp"
#include "village/catalogue.hpp"

#include <fmt/format.h>

#include <map>

namespace tolvet::construction {

namespace {

// The names here must match the ones placement_from reads, since both placement queries select
// exactly this list.
constexpr std::string_view kPlacementColumns = "id, tolvet_id, thing, agent_id, x, z, rot, status";
// The braces take one of the condition texts below, while the id itself is bound as ?1 and never
// formatted into the text. Newest first is the order the board is handed out in.
constexpr std::string_view kPlanQuery =
    "SELECT id,tolvet_id,kind,what,detail,note,by,status,waiting,created_at FROM plans WHERE {} ORDER BY id DESC";
// The conditions the board is read with; only these fixed texts are ever put into the query.
constexpr std::string_view kBoard =
    "tolvet_id=?1 AND (status IN ('planned','approved') OR id IN (SELECT id FROM plans WHERE tolvet_id=?1 AND "
    "status IN ('built','dropped') ORDER BY id DESC LIMIT 6))";
constexpr std::string_view kOnePlan = "id=?1";

// Reads the row the statement stands on, so the caller must have stepped it successfully. The cost
// is not stored with the plan: it is looked up in the catalogue at each read, and stays empty for
// a building the catalogue doesn't know.
Plan plan_from(const Stmt& s) {
  db::Row row(s);
  Plan p;
  p.id = row.int64("id");
  p.tolvet_id = row.int64("tolvet_id");
  p.kind = row.text("kind");
  p.what = row.text("what");
  // Detail text that doesn't parse becomes an empty object, so one bad detail doesn't fail the
  // whole board.
  p.detail = json::try_parse(row.text("detail")).value_or(Json::object());
  p.note = row.text("note");
  p.by = row.text("by");
  p.status = row.text("status");
  p.waiting = row.opt_text("waiting");
  p.created_at = row.text("created_at");
  // Only a building plan costs anything; a cottage's name may happen to be a catalogue id.
  if (const economy::Thing* thing = p.kind == "building" ? economy::thing(p.what) : nullptr)
    for (const auto& [good, amount] : thing->cost) p.cost.emplace_back(std::string(good), amount);
  return p;
}

// Serves both the board and the single plan because each condition uses only ?1. The board names
// it twice, and the one bound value fills both places.
std::vector<Plan> plans_where(Db& db, std::string_view condition, std::int64_t value) {
  // fmt::runtime puts off the check of the format text until the call, so a stray brace in the
  // query would show up as an exception here and not when building.
  auto s = db.prepare(fmt::format(fmt::runtime(kPlanQuery), condition));
  s.bind_all(value);
  std::vector<Plan> out;
  while (s.step()) out.push_back(plan_from(s));
  return out;
}

}  // namespace

void to_json(Json& j, const Placement& p) {
  j = Json{{"id", p.id}, {"tolvet_id", p.tolvet_id}, {"thing", p.thing},
           {"agent_id", p.agent_id ? Json(*p.agent_id) : Json(nullptr)},
           {"x", p.x}, {"z", p.z}, {"rot", p.rot}, {"status", p.status}};
}

void to_json(Json& j, const Reserve& r) { j = Json{{"resource", r.resource}, {"fixed", r.fixed}, {"percent", r.percent}}; }

void to_json(Json& j, const Unplaced& u) {
  j = Json{{"thing", u.thing}, {"agent_id", u.agent_id ? Json(*u.agent_id) : Json(nullptr)}};
}

void from_json(const Json& j, Unplaced& u) {
  u.thing = j.at("thing").get<std::string>();
  // Clears what an earlier use of the same object left, so a missing or null agent_id both end as
  // no agent.
  u.agent_id.reset();
  if (auto it = j.find("agent_id"); it != j.end() && !it->is_null()) u.agent_id = it->get<std::int64_t>();
}

void to_json(Json& j, const Plan& p) {
  Json cost = Json::array();
  // Each cost is a two-element array of good and amount, such as ["stone", 4], which keeps the
  // order of the plan's list.
  for (const auto& [good, amount] : p.cost) cost.push_back(Json::array({good, amount}));
  j = Json{{"id", p.id},         {"tolvet_id", p.tolvet_id},
           {"kind", p.kind},     {"what", p.what},
           {"detail", p.detail}, {"note", p.note},
           {"by", p.by},         {"status", p.status},
           {"waiting", p.waiting ? Json(*p.waiting) : Json(nullptr)},
           {"created_at", p.created_at}, {"cost", std::move(cost)}};
}

// Like plan_from, needs a statement already stepped to a row. Columns are found by name, so their
// order in the query doesn't matter.
Placement placement_from(const Stmt& s) {
  db::Row row(s);
  Placement p;
  p.id = row.int64("id");
  p.tolvet_id = row.int64("tolvet_id");
  p.thing = row.text("thing");
  p.agent_id = row.opt_int64("agent_id");
  p.x = row.real("x");
  p.z = row.real("z");
  p.rot = row.real("rot");
  p.status = row.text("status");
  return p;
}

std::vector<Placement> placements(Db& db, std::int64_t tolvet_id) {
  auto s = db.prepare(fmt::format("SELECT {} FROM placements WHERE tolvet_id=? ORDER BY id", kPlacementColumns));
  s.bind_all(tolvet_id);
  std::vector<Placement> out;
  while (s.step()) out.push_back(placement_from(s));
  return out;
}

Placement placement(Db& db, std::int64_t id) {
  auto s = db.prepare(fmt::format("SELECT {} FROM placements WHERE id=?", kPlacementColumns));
  s.bind_all(id);
  // relocate relies on this throw to stop a move of an id that doesn't exist.
  if (!s.step()) throw db::no_rows();
  return placement_from(s);
}

// Zones belong to the one landscape all settlements share, so no settlement id narrows the query.
std::vector<rpc::Zone> zones(Db& db) {
  auto s = db.prepare("SELECT kind, x, z, r FROM terrain_zones");
  std::vector<rpc::Zone> out;
  while (s.step()) {
    db::Row row(s);
    out.push_back(rpc::Zone{row.text("kind"), row.real("x"), row.real("z"), row.real("r")});
  }
  return out;
}

std::vector<Reserve> reserves(Db& db, std::int64_t tolvet_id) {
  auto s = db.prepare("SELECT resource, fixed, percent FROM reserves WHERE tolvet_id=? ORDER BY resource");
  s.bind_all(tolvet_id);
  std::vector<Reserve> out;
  while (s.step()) {
    db::Row row(s);
    out.push_back(Reserve{row.text("resource"), row.int64("fixed"), row.real("percent")});
  }
  return out;
}

// Works from two sources: the building counts set against the placements, and then the agents
// without a placement. A counted thing gets one entry for each missing spot and carries no agent;
// a cottage entry names its agent.
std::vector<Unplaced> unplaced(Db& db, std::int64_t tolvet_id) {
  // Built placements for each thing. One that is still a site is left out, so it doesn't use up a
  // building that already stands.
  std::map<std::string, std::int64_t> placed;
  for (const Placement& p : placements(db, tolvet_id))
    if (p.status == "built") ++placed[p.thing];
  std::vector<Unplaced> out;
  {
    auto s = db.prepare("SELECT kind, count FROM buildings WHERE tolvet_id=? AND count>0 ORDER BY kind");
    s.bind_all(tolvet_id);
    while (s.step()) {
      db::Row row(s);
      const std::string kind = row.text("kind");
      const std::int64_t count = row.int64("count");
      const economy::Thing* thing = economy::thing(kind);
      // A counted kind the catalogue doesn't know is passed over without an error.
      if (!thing) continue;
      using economy::ThingKind;
      if (thing->kind != ThingKind::building && thing->kind != ThingKind::landmark &&
          thing->kind != ThingKind::land && thing->kind != ThingKind::decoration)
        continue;
      // The index on the map gives 0 for a kind with no built placement. With a count of 3 and 1
      // placed, i runs over 1 and 2 and adds two entries; with as many placed as counted, or more,
      // it adds none.
      for (std::int64_t i = placed[kind]; i < count; ++i) out.push_back(Unplaced{kind, std::nullopt});
    }
  }
  // The inner IS NOT NULL matters: in SQL, NOT IN over a list that holds a NULL is never true, so
  // a single placement without an agent would otherwise hide every cottage.
  auto s = db.prepare(
      "SELECT id FROM agents WHERE tolvet_id=? AND removed_at IS NULL AND is_mayor=0 AND placed=1 AND id NOT IN "
      "(SELECT agent_id FROM placements WHERE agent_id IS NOT NULL) ORDER BY id");
  s.bind_all(tolvet_id);
  while (s.step()) out.push_back(Unplaced{"cottage", db::Row(s).int64("id")});
  return out;
}

std::vector<Plan> plans(Db& db, std::int64_t tolvet_id) { return plans_where(db, kBoard, tolvet_id); }

Plan plan(Db& db, std::int64_t id) {
  std::optional<Plan> found = find_plan(db, id);
  if (!found) throw db::no_rows();
  return std::move(*found);
}

// Looks the plan up by id alone, so it also finds built or dropped plans too old to be on the
// board.
std::optional<Plan> find_plan(Db& db, std::int64_t id) {
  std::vector<Plan> found = plans_where(db, kOnePlan, id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace tolvet::construction
