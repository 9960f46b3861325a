#include "dispatch/cloud.hpp"

#include "cloud/service.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::CloudRegister&& r) { return Json{{"public_url", cloud::register_mac(t, r.invite.expose())}}; }

Json arm(Tolvet& t, rpc::CloudLeave&&) {
  cloud::leave(t);
  return Json::object();
}

}  // namespace tolvet::dispatch
