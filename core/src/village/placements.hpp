#pragma once

// How the village's layout is read back from the store: where each thing and cottage stands, the
// terrain zones, the reserves construction leaves in the stores, what stands without a spot on the
// map, and the Builder's board of plans. Each read runs on a `Db` the caller holds and collects
// every row; a row of the wrong shape fails the whole read with the store's error.

#include "base/json.hpp"
#include "rpc/payloads.hpp"
#include "store/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::construction {

// One thing, or an agent's cottage ("cottage"), placed in a village.
struct Placement {
  std::int64_t id = 0;
  std::int64_t tolvet_id = 0;
  std::string thing;
  std::optional<std::int64_t> agent_id;
  double x = 0;
  double z = 0;
  double rot = 0;
  std::string status;  // "site" while being built, then "built"
  bool operator==(const Placement&) const = default;
};
void to_json(Json& j, const Placement& p);

// A share of a good that construction leaves in the stores.
struct Reserve {
  std::string resource;
  std::int64_t fixed = 0;
  double percent = 0;
  bool operator==(const Reserve&) const = default;
};
void to_json(Json& j, const Reserve& r);

// Something that stands in a village without a spot on the map.
struct Unplaced {
  std::string thing;
  std::optional<std::int64_t> agent_id;
  bool operator==(const Unplaced&) const = default;
};
void to_json(Json& j, const Unplaced& u);
void from_json(const Json& j, Unplaced& u);

// One plan of the Builder's board; `cost` is the catalogue cost of the thing it plans.
struct Plan {
  std::int64_t id = 0;
  std::int64_t tolvet_id = 0;
  std::string kind;
  std::string what;
  Json detail;
  std::string note;
  std::string by;
  std::string status;
  std::optional<std::string> waiting;
  std::string created_at;
  std::vector<std::pair<std::string, std::int64_t>> cost;
};
void to_json(Json& j, const Plan& p);

// The placement in the current row of a query over the placement columns.
Placement placement_from(const Stmt& row);
// Every placement of a settlement, oldest first.
std::vector<Placement> placements(Db& db, std::int64_t tolvet_id);
// One placement; the store's missing-row error when there is none.
Placement placement(Db& db, std::int64_t id);
// The terrain zones of the landscape.
std::vector<rpc::Zone> zones(Db& db);
// A settlement's reserves in good-id order.
std::vector<Reserve> reserves(Db& db, std::int64_t tolvet_id);
// What stood in the village from before things had spots: built things beyond their built
// placements, then the cottages of agents but the Mayor that have none and are not waiting for
// one, in agent id order. An agent made since waits for its own cottage to be placed
// (`place_cottage`) and is not listed.
std::vector<Unplaced> unplaced(Db& db, std::int64_t tolvet_id);
// The Builder's board: every planned or approved plan and the six newest built or dropped ones,
// newest first.
std::vector<Plan> plans(Db& db, std::int64_t tolvet_id);
// One plan; the store's missing-row error when there is none.
Plan plan(Db& db, std::int64_t id);
// One plan, or none.
std::optional<Plan> find_plan(Db& db, std::int64_t id);

}  // namespace tolvet::construction
