#include "dispatch/petitions.hpp"

namespace tolvet::dispatch {

// Waits while the engine carries out what an approved petition held.
Json arm(Tolvet& t, rpc::Answer&& r) {
  t.answer(r.petition_id, r.action, r.text);
  return Json::object();
}
Json arm(Tolvet& t, rpc::StopAll&&) {
  t.stop_all();
  return Json::object();
}
// The amount replaces today's allowance (it is not added to it); the budget is checked again at once.
Json arm(Tolvet& t, rpc::RaiseToday&& r) {
  t.raise_today(r.amount);
  return Json::object();
}

}  // namespace tolvet::dispatch
