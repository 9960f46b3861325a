#include "dispatch/accounts.hpp"

#include "cli/accounts.hpp"
#include "cli/signin.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::AccountSignIn&& r) { return Json{{"command", accounts::sign_in(t, r.provider)}}; }

Json arm(Tolvet& t, rpc::AccountConnect&& r) { return Json(signin::start(t, r.provider)); }

Json arm(Tolvet&, rpc::AccountConnectCode&& r) {
  signin::code(r.provider, r.code.expose());
  return Json::object();
}

Json arm(Tolvet&, rpc::AccountConnectState&&) { return Json(signin::states()); }

}  // namespace tolvet::dispatch
