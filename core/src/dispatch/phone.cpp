#include "dispatch/phone.hpp"

#include "notify/send.hpp"
#include "notify/subscription.hpp"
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
Json arm(Tolvet& t, rpc::PushKey&&) { return Json{{"key", notify::public_key(t)}}; }

Json arm(Tolvet& t, rpc::PushSubscribe&& r) {
  if (!r.device_id) throw Error("notifications are for paired phones; pair this browser first");
  const PushSubscription sub = notify::subscription_from(r.subscription);
  t.db()->device_set_push(*r.device_id, sub);
  t.emit(ev::Devices{});
  return Json::object();
}

Json arm(Tolvet& t, rpc::PushUnsubscribe&& r) {
  if (!r.device_id) throw Error("no device");
  t.db()->device_set_push(*r.device_id, std::nullopt);
  t.emit(ev::Devices{});
  return Json::object();
}

// Sends the test notice to the calling phone, or from the Mac's window to every phone with
// notices on, and waits for the whole send.
Json arm(Tolvet& t, rpc::PushTest&& r) {
  std::vector<PushTarget> targets = t.db()->push_targets();
  if (r.device_id)
    std::erase_if(targets, [&](const PushTarget& target) { return target.device_id != *r.device_id; });
  if (targets.empty()) throw Error("no phone has notifications turned on");
  return Json{{"sent", notify::push_to(t, targets, notify::test_notice())}};
}

}  // namespace tolvet::dispatch
