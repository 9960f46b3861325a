#include "dispatch/phone.hpp"

#include "phone/pairing.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Devices&&) { return Json(t.db()->devices()); }

// A fresh pairing code for the Mac's window to show, valid ten minutes; every phone paired with
// it may set up Face ID.
Json arm(Tolvet& t, rpc::PairStart&&) {
  const phone::Pairing p = phone::start_pairing(*t.db(), true);
  const auto url = phone::pair_url(t.settings().phone.public_url, p.code);
  return Json{{"code", p.code}, {"url", json::opt(url)}, {"expires_at", p.expires_at}, {"minutes", 10}};
}

Json arm(Tolvet& t, rpc::RevokeDevice&& r) {
  t.db()->device_revoke(r.device_id);
  t.emit(ev::Devices{});
  return Json::object();
}

Json arm(Tolvet& t, rpc::PasskeyReset&& r) {
  t.db()->device_passkey_reset(r.device_id);
  t.emit(ev::Devices{});
  return Json::object();
}
Json arm(Tolvet&, rpc::PushKey&&) { not_available("push_key"); }
Json arm(Tolvet&, rpc::PushSubscribe&&) { not_available("push_subscribe"); }
Json arm(Tolvet&, rpc::PushUnsubscribe&&) { not_available("push_unsubscribe"); }
Json arm(Tolvet&, rpc::PushTest&&) { not_available("push_test"); }

}  // namespace tolvet::dispatch
