/*
 * Turns construction, placement and plan requests into calls on the construction and builder code
 * and shapes the results as JSON. The handlers hold no state: most look up the current settlement
 * anew and pass it on, so the same request can act on another settlement once the human has
 * switched. Optional request fields get their defaults here, before the call. Errors from the
 * called code pass through to whoever dispatched the request.
 */
#include "dispatch/construction.hpp"

#include "dispatch/settlement.hpp"
#include "village/builder.hpp"
#include "village/construction.hpp"
#include "village/spots.hpp"

#include <algorithm>

namespace tolvet::dispatch {

// Construction and placement work on the current settlement; a cottage is placed in its agent's.

Json arm(Tolvet& t, rpc::ChooseConstruction&& r) {
  // No construction is answered as null, not as an error.
  std::optional<construction::Construction> c = construction::choose_construction(t, t.current_tolvet(), r.thing);
  return c ? Json(*c) : Json(nullptr);
}

Json arm(Tolvet& t, rpc::ContributeConstruction&&) {
  const construction::Contribution c = construction::contribute_construction(t, t.current_tolvet());
  Json added = Json::object();
  for (const auto& [good, amount] : c.added) added[good] = amount;
  // "waiting" is present in every answer and null when nothing is reported as waiting, so the
  // reader needn't test for the key.
  return Json{{"finished", c.finished},
              {"added", std::move(added)},
              {"waiting", c.waiting ? Json(*c.waiting) : Json(nullptr)}};
}

Json arm(Tolvet& t, rpc::AbandonConstruction&&) {
  construction::abandon_construction(t, t.current_tolvet());
  return Json::object();
}

Json arm(Tolvet& t, rpc::PlaceConstruction&& r) {
  return construction::place_construction(t, t.current_tolvet(), r.x, r.z, r.rot.value_or(0.0));
}

Json arm(Tolvet& t, rpc::Relocate&& r) {
  return construction::relocate(t, t.current_tolvet(), r.placement_id, r.x, r.z, r.rot.value_or(0.0));
}

Json arm(Tolvet& t, rpc::PlaceCottage&& r) {
  return construction::place_cottage(t, r.agent_id, r.x, r.z, r.rot.value_or(0.0));
}

Json arm(Tolvet& t, rpc::Dismantle&& r) {
  Json returned = Json::object();
  for (const auto& [good, amount] : construction::dismantle(t, t.current_tolvet(), r.placement_id))
    returned[good] = amount;
  return Json{{"returned", std::move(returned)}};
}

// An omitted amount is passed as zero: a request with only percent 10 calls set_reserve with fixed
// 0 and percent 10. The answer is the settlement's reserves read back afterwards, not an echo of
// the request.
Json arm(Tolvet& t, rpc::SetReserve&& r) {
  const std::int64_t town = t.current_tolvet();
  construction::set_reserve(t, town, r.resource, r.fixed.value_or(0), r.percent.value_or(0.0));
  return Json(construction::reserves(*t.db(), town));
}

Json arm(Tolvet& t, rpc::PlaceExisting&& r) {
  return Json{{"placed", construction::place_existing(t, t.current_tolvet(), r.spots, r.auto_.value_or(false))}};
}

Json arm(Tolvet& t, rpc::SetTerrainZones&& r) {
  construction::set_terrain_zones(t, r.zones);
  return Json::object();
}

// A fresh random seed for one settlement's landscape; the next snapshot draws it anew.
Json arm(Tolvet& t, rpc::NewLandscape&& r) {
  // The id comes from the request and needn't be the current settlement, so it is looked up among
  // the existing ones before a seed is stored for it.
  const std::vector<TolvetRow> towns = t.db()->tolvets();
  if (std::none_of(towns.begin(), towns.end(), [&](const TolvetRow& row) { return row.id == r.tolvet_id; }))
    throw Error("no such wendle");
  const std::int64_t seed = new_landscape_seed();
  t.db()->set_tolvet_seed(r.tolvet_id, seed);
  t.emit(ev::Agents{});
  return Json{{"seed", seed}};
}
Json arm(Tolvet& t, rpc::Plans&&) { return Json(builder::plans(t, t.current_tolvet())); }

// Missing texts become empty strings, so the detail has both keys in every plan added here. The
// final "you" is fixed, whatever the request says.
Json arm(Tolvet& t, rpc::PlanAdd&& r) {
  const Json detail = {{"prompt", r.prompt.value_or("")}, {"role", r.role.value_or("")}};
  return builder::plan_add(t, t.current_tolvet(), r.kind, r.what, detail, r.note.value_or(""), "you");
}

// Approving and dropping go by the plan's id alone and don't pass the current settlement.
Json arm(Tolvet& t, rpc::PlanApprove&& r) { return builder::plan_approve(t, r.id); }

Json arm(Tolvet& t, rpc::PlanDrop&& r) {
  builder::plan_drop(t, r.id);
  return Json::object();
}

}  // namespace tolvet::dispatch
