/*
 * Sets up a Face ID key for a phone and later checks a petition's approval against it. Each takes
 * two calls: passkey_options then passkey_register, and step_up_options then step_up. The first
 * call issues a challenge for the device and a purpose; the second hands the phone's reply, with
 * the same challenge store, to the passkey functions. Keys come in two kinds: those made by the
 * app, whose rp is kAppRp, and passkeys bound to the party derived from the public URL.
 */
#include "bridge/passkeys.hpp"

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "store/row.hpp"

namespace tolvet::bridge {

namespace {

constexpr std::string_view kSetupClosed =
    "Face ID setup has closed for this phone. On the Mac, open Settings \xE2\x86\x92 Phones and choose Allow Face ID "
    "setup.";
constexpr std::string_view kSetUpFirst = "set up Face ID for this phone first, in Settings \xE2\x86\x92 Phones";

passkey::Passkey from_store(const DeviceKey& k) { return {k.credential_id, k.public_key, k.rp, k.counter}; }
DeviceKey to_store(const passkey::Passkey& k) { return {k.credential_id, k.public_key, k.rp, k.counter}; }

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Runs `f`, rethrowing any failure as an Error that carries only its outermost message.
template <class F>
auto outermost(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error(s(e));
  }
}

// Tells a failed lookup, which carries the store's message, from a device without a key, which is
// asked to set one up first.
passkey::Passkey stored_key(const Bridge& bridge, std::int64_t device_id) {
  std::optional<DeviceKey> key = outermost([&] { return bridge.tolvet.db()->device_passkey(device_id); });
  if (!key) throw Error(std::string(kSetUpFirst));
  return from_store(*key);
}

}  // namespace

// Derived from the settings' public URL on each call rather than kept, and a failure to derive it
// reaches the caller as an Error.
passkey::Rp rp(const Bridge& bridge) {
  Tolvet engine = bridge.tolvet;
  const std::string url = engine.settings().phone.public_url;
  return outermost([&] { return passkey::Rp::from_public_url(url); });
}

Json passkey_options(const Bridge& bridge, const Caller& caller, const Json& req) {
  const Device device = live_device(bridge.tolvet, caller);
  if (device.passkey) throw Error("this phone already has Face ID set up");
  if (!device.passkey_setup) throw Error(std::string(kSetupClosed));
  const Json* app = member(req, "app");
  // Only a literal true picks the app's flow; a missing, null or non-boolean "app" falls through
  // to the passkey one. The app's flow never derives the party, so it does not depend on the
  // public URL.
  if (app && app->is_boolean() && app->get<bool>()) {
    const std::string challenge =
        bridge.challenges->issue(device.id, passkey::Purpose::registration(), now_secs());
    return Json{{"challenge", challenge}, {"app", true}, {"timeout_ms", kChallengeMillis}};
  }
  // Derived before the challenge is issued, so a public URL that gives no party fails the request
  // without leaving an unused challenge behind.
  const passkey::Rp party = rp(bridge);
  const std::string challenge = bridge.challenges->issue(device.id, passkey::Purpose::registration(), now_secs());
  return Json{{"challenge", challenge},
              {"rp_id", party.id},
              {"user_id", crypto::base64url_encode("tolvet-device-" + std::to_string(device.id))},
              {"user_name", device.name},
              {"timeout_ms", kChallengeMillis}};
}

Json passkey_register(const Bridge& bridge, const Caller& caller, const Json& req) {
  const Device device = live_device(bridge.tolvet, caller);
  passkey::Passkey key;
  const Json* app_key = member(req, "app_key");
  // A null "app_key" counts as absent, so such a request is read as a passkey registration and
  // needs "credential".
  if (app_key && !app_key->is_null()) {
    auto reg = passkey::AppKeyRegistration::from_json(*app_key);
    if (!reg) throw Error("that isn't a Face ID setup from the app");
    key = outermost([&] { return passkey::register_app_key(*bridge.challenges, device.id, *reg, now_secs()); });
  } else {
    const Json* credential = member(req, "credential");
    // A missing credential and one that cannot be parsed both end in the same error below.
    auto reg = credential ? passkey::Registration::from_json(*credential) : std::nullopt;
    if (!reg) throw Error("that isn't a passkey registration");
    const passkey::Rp party = rp(bridge);
    key = outermost(
        [&] { return passkey::register_passkey(*bridge.challenges, party, device.id, *reg, now_secs()); });
  }

  const bool stored = outermost([&] { return bridge.tolvet.db()->device_passkey_set(device.id, to_store(key)); });
  // The store has the last word: setup may have closed since the options were given, and a false
  // result is reported that way.
  if (!stored) throw Error(std::string(kSetupClosed));
  // Sent only once the key is stored, so a failed registration announces nothing.
  bridge.tolvet.emit(ev::Devices{});
  // Read again because `device` was loaded before the key was stored; the answer holds null if the
  // device has gone meanwhile.
  std::optional<Device> now = outermost([&] { return bridge.tolvet.db()->device(device.id); });
  return Json{{"device", now ? Json(*now) : Json(nullptr)}};
}

// Checks the petition before looking up the key, so a settled petition or an answer that needs no
// Face ID is refused without issuing a challenge.
Json step_up_options(const Bridge& bridge, const Caller& caller, const Json& req) {
  const Device device = live_device(bridge.tolvet, caller);
  auto purpose = answer_purpose(req);
  if (!purpose) throw Error("which petition, and what answer?");
  Petition petition;
  // Whatever the lookup throws, a store failure included, is reported as a missing petition.
  try {
    petition = bridge.tolvet.db()->petition(purpose->answer->petition_id);
  } catch (const std::exception&) {
    throw Error("no such petition");
  }
  if (petition.status != "open") throw Error("that petition is already settled");
  // Declining, or approving a kind that needs no step-up, gets no challenge.
  if (purpose->answer->action != "approve" || !needs_step_up(petition.kind))
    throw Error("this answer doesn't need Face ID");
  const passkey::Passkey key = stored_key(bridge, device.id);
  // The stored key decides the flow here, not a flag in the request as in passkey_options.
  if (key.rp == passkey::kAppRp) {
    const std::string challenge = bridge.challenges->issue(device.id, *purpose, now_secs());
    return Json{{"challenge", challenge}, {"app", true}, {"timeout_ms", kChallengeMillis}};
  }
  const passkey::Rp party = rp(bridge);
  const std::string challenge = bridge.challenges->issue(device.id, *purpose, now_secs());
  return Json{{"challenge", challenge},
              {"rp_id", party.id},
              {"credential_id", key.credential_id},
              {"timeout_ms", kChallengeMillis}};
}

// Returns normally only when the proof was accepted; every refusal throws, so a caller must run
// this before acting on the answer. `purpose` is handed to the check along with the device, as it
// was to the challenge in step_up_options.
void step_up(const Bridge& bridge, const Caller& caller, const passkey::Purpose& purpose, const Json& req) {
  Device device;
  try {
    // A caller that is no live device cannot give a proof, so the reason is wrapped in a message
    // naming who can approve.
    device = live_device(bridge.tolvet, caller);
  } catch (const std::exception& e) {
    throw Error("this can be approved from the Mac, or from a paired phone with Face ID (" + s(e) + ")");
  }
  const passkey::Passkey key = stored_key(bridge, device.id);
  const Json* proof = member(req, "step_up");
  if (!proof || proof->is_null()) throw Error("confirm this with Face ID");
  // The proof is parsed according to the stored key's kind, so a reply of the other kind is not
  // tried as a fallback.
  if (key.rp == passkey::kAppRp) {
    auto assertion = passkey::AppKeyAssertion::from_json(*proof);
    if (!assertion) throw Error("that isn't a Face ID confirmation");
    outermost([&] {
      passkey::confirm_app_key(*bridge.challenges, device.id, purpose, key, *assertion, now_secs());
      return 0;
    });
    // An app key's check yields no counter, so nothing is written back for it.
    return;
  }
  auto assertion = passkey::Assertion::from_json(*proof);
  if (!assertion) throw Error("that isn't a Face ID confirmation");
  const passkey::Rp party = rp(bridge);
  const std::uint32_t counter = outermost(
      [&] { return passkey::confirm(*bridge.challenges, party, device.id, purpose, key, *assertion, now_secs()); });
  // Saved only after the confirmation succeeds; the next one gets this value back through
  // stored_key. If saving fails, step_up throws even though the proof was accepted.
  outermost([&] {
    bridge.tolvet.db()->device_passkey_count(device.id, counter);
    return 0;
  });
}

}  // namespace tolvet::bridge
