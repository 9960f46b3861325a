/*
 * Carries each village request to the village functions and shapes the outcome as JSON. Where an
 * action returns nothing to report, the answer repeats a field of the request or a fixed true, and
 * is reached only when the action did not throw. Optional request fields get their defaults here,
 * before the call.
 */
#include "dispatch/village.hpp"

#include "village/actions.hpp"
#include "village/roads.hpp"
#include "village/tick.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::dispatch {

namespace {
constexpr std::int64_t kGrowthDays = 365;
}

// Every village action works on the current settlement.

Json arm(Tolvet& t, rpc::Build&& r) {
  village::build(t, t.current_tolvet(), r.kind);
  return Json{{"built", r.kind}};
}

Json arm(Tolvet& t, rpc::Make&& r) {
  village::make_thing(t, t.current_tolvet(), r.kind, r.coins.value_or(false));
  return Json{{"made", r.kind}};
}

Json arm(Tolvet& t, rpc::Contribute&& r) {
  // Goods left out of the request stay nullopt, which is distinct from an empty list, so
  // contribute can tell the two apart.
  std::optional<Goods> goods;
  if (r.goods) goods = Goods(r.goods->begin(), r.goods->end());
  return Json{{"finished", village::contribute(t, t.current_tolvet(), r.landmark, goods, r.coins.value_or(false))}};
}

Json arm(Tolvet& t, rpc::Withdraw&& r) {
  village::withdraw(t, t.current_tolvet(), r.landmark);
  return Json{{"withdrawn", r.landmark}};
}

Json arm(Tolvet& t, rpc::Craft&& r) {
  // Only a missing count becomes 1; a given one is passed on as it is.
  return Json{{"made", village::craft(t, t.current_tolvet(), r.recipe, r.times.value_or(1))}};
}

Json arm(Tolvet& t, rpc::FeedFlock&& r) {
  village::feed_flock(t, t.current_tolvet(), r.flock, r.times.value_or(1));
  return Json{{"fed", r.flock}};
}

Json arm(Tolvet& t, rpc::FlockAuto&& r) {
  village::flock_auto(t, t.current_tolvet(), r.flock, r.on);
  return Json{{"auto", r.on}};
}

Json arm(Tolvet& t, rpc::PatchPlan&& r) {
  village::set_patch_plan(t, t.current_tolvet(), r.crops);
  return Json{{"plan", r.crops}};
}

Json arm(Tolvet& t, rpc::Festival&& r) {
  village::start_festival(t, t.current_tolvet(), r.id);
  return Json{{"festival", r.id}};
}

Json arm(Tolvet& t, rpc::EndFestival&&) {
  village::end_festival(t, t.current_tolvet());
  return Json{{"ended", true}};
}

Json arm(Tolvet& t, rpc::Outing&& r) { return Json{{"found", village::outing(t, t.current_tolvet(), r.boat)}}; }

Json arm(Tolvet& t, rpc::Charter&& r) {
  village::charter(t, t.current_tolvet(), r.tolvet_id);
  return Json{{"chartered", r.tolvet_id}};
}

// The request names both ends of the trip, so the current settlement plays no part here.
Json arm(Tolvet& t, rpc::SendCart&& r) { return Json(village::send_cart(t, r.from, r.to, r.goods)); }

// The newest year of daily growth rows, oldest day first; a row whose data no longer parses is
// answered with null data rather than failing the whole history.
Json arm(Tolvet& t, rpc::Growth&&) {
  const std::int64_t here = t.current_tolvet();
  std::vector<std::pair<std::string, std::string>> rows = t.db()->growth_history(here, kGrowthDays);
  // Starts as an array so that no rows are answered with [] and not null.
  Json out = Json::array();
  // Walked from the back because the rows come newest first: days 3, 2, 1 are answered as 1, 2, 3.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    std::optional<Json> data = json::try_parse(it->second);
    out.push_back(Json{{"day", it->first}, {"data", data ? std::move(*data) : Json(nullptr)}});
  }
  return out;
}

}  // namespace tolvet::dispatch
