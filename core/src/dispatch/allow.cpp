#include "dispatch/allow.hpp"

#include "sandbox/allow.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::AllowRules&&) { return Json(allow::listed(t, t.current_tolvet())); }

Json arm(Tolvet& t, rpc::AllowRuleRemove&& r) {
  allow::remove(t, t.current_tolvet(), r.project, r.rule);
  t.emit(ev::Settings{});
  return Json::object();
}

}  // namespace tolvet::dispatch
