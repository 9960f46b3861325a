#pragma once

// The Builder's board: the plans a settlement pins for buildings and for cottages of new agents.
// A plan waits on the board until the human approves it; an approved plan is tried at once and
// again after every rewarded turn, until its construction finishes (a building) or its agent is
// made (a cottage), or the human drops it. Every change of a plan emits `roads`.

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "village/placements.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::builder {

// A settlement has at most this many open ("planned" or "approved") plans.
inline constexpr std::int64_t kMostOpenPlans = 12;

using construction::Plan;

// The board of a settlement: every open plan and the six newest built or dropped ones, newest first.
std::vector<Plan> plans(const Tolvet& t, std::int64_t tolvet_id);
// One plan; "no such plan" when there is none.
Plan plan(const Tolvet& t, std::int64_t plan_id);
// What a plan costs: for a building the catalogue's cost lines ("there's no {} to build" when the
// catalogue lacks it), for anything else nothing.
std::vector<std::pair<std::string, std::int64_t>> plan_cost(std::string_view kind, std::string_view what);

// Pins a plan: a building names a catalogue thing (trimmed, lower-cased), a cottage the new agent's
// name (slugged) with a one-line role in `detail`. Refuses a thirteenth open plan.
Plan plan_add(const Tolvet& t, std::int64_t tolvet_id, const std::string& kind, std::string_view what,
              const Json& detail, std::string_view note, std::string_view by);
// Sets a plan's status and waiting text; "built" and "dropped" stamp the time it ended.
void plan_set(const Tolvet& t, std::int64_t plan_id, std::string_view status,
              const std::optional<std::string>& waiting);
// Approves a planned or approved plan (clearing its waiting text) and tries it at once; the plan as
// it then reads. An attempt that fails leaves its reason as the waiting text, or drops the plan.
Plan plan_approve(const Tolvet& t, std::int64_t plan_id);
// One attempt to carry out an approved plan; nothing for a plan in any other status.
void plan_try(const Tolvet& t, std::int64_t plan_id);
// Drops a plan that is not built, abandoning its construction when that is in progress.
void plan_drop(const Tolvet& t, std::int64_t plan_id);
// Tries every approved plan of the settlement, oldest first; the first failure ends the walk.
void plans_catch_up(const Tolvet& t, std::int64_t tolvet_id);

}  // namespace tolvet::builder
