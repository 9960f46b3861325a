/*
 * Judges a remote caller's sign-in and turns each request message into the text of its answer.
 * answer_request takes the id and the request out of the message, run answers a few operations
 * itself and sends the rest through admit to the engine's dispatch, and the resulting Outcome is
 * written out under the same id. The Caller's `local` and `device` steer those steps. Errors
 * thrown by decoding, a step-up or the dispatch come back as answer texts.
 */
#include "bridge/session.hpp"

#include "base/error.hpp"
#include "bridge/passkeys.hpp"
#include "dispatch/rpc.hpp"
#include "phone/pairing.hpp"
#include "rpc/rpc.hpp"

#include <openssl/crypto.h>

namespace tolvet::bridge {

namespace {

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A member of another type counts as absent: a numeric "token" makes sign_in go on to the next
// kind of sign-in.
const std::string* text_member(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

SignIn denied(std::string_view reason) {
  SignIn s;
  s.reason = std::string(reason);
  return s;
}

// Equal byte strings, in time that depends only on the lengths.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// answer_request looks at `written` first, then `ok`, and takes `err` when both are empty, so an
// error with an empty text is still an error.
struct Outcome {
  std::optional<Json> ok;
  std::string err;
  std::shared_ptr<const std::string> written;  // an answer already written out as text
  static Outcome value(Json v) { return {std::move(v), {}, {}}; }
  static Outcome error(std::string e) { return {std::nullopt, std::move(e), {}}; }
  static Outcome text(std::shared_ptr<const std::string> t) { return {std::nullopt, {}, std::move(t)}; }
};

// A remote caller's push requests always name its own device, whatever they said.
void stamp_device(rpc::Rpc& req, const Caller& caller) {
  std::optional<std::int64_t> id;
  if (caller.device) id = caller.device->id;
  if (auto* r = std::get_if<rpc::PushSubscribe>(&req)) r->device_id = id;
  if (auto* r = std::get_if<rpc::PushUnsubscribe>(&req)) r->device_id = id;
  if (auto* r = std::get_if<rpc::PushTest>(&req)) r->device_id = id;
}

template <class F>
Outcome self_answered(F&& f) {
  try {
    return Outcome::value(f());
  } catch (const std::exception& e) {
    return Outcome::error(s(e));
  }
}

Outcome run(const Bridge& bridge, const Caller& caller, Json req, const std::string& op, std::stop_token gone) {
  Tolvet engine = bridge.tolvet;
  // Set before admit, so the rule table already judges the caller's own id: device 7 asking for
  // device 3 is judged as 7. stamp_device repeats this on the decoded request.
  if (!caller.local && op.rfind("push_", 0) == 0 && op != "push_key" && req.is_object())
    req["device_id"] = caller.device ? Json(caller.device->id) : Json(nullptr);

  // The operations down to "whoami" are answered ahead of admit and so do not meet the rule table;
  // one added here has to check the caller itself.
  if (op == "passkey_register") return self_answered([&] { return passkey_register(bridge, caller, req); });
  if (op == "passkey_options") return self_answered([&] { return passkey_options(bridge, caller, req); });
  if (op == "step_up_options") return self_answered([&] { return step_up_options(bridge, caller, req); });
  if (op == "unpair_self") {
    if (!caller.device) return Outcome::error("this connection isn't a paired device");
    try {
      engine.db()->device_revoke(caller.device->id);
    } catch (const std::exception&) {
    }
    engine.emit(ev::Devices{});
    return Outcome::value(Json::object());
  }
  if (op == "whoami") {
    Json device = nullptr;
    if (caller.device) {
      try {
        if (auto d = engine.db()->device(caller.device->id)) device = *d;
      } catch (const std::exception&) {
      }
    }
    return Outcome::value(Json{{"device", device}, {"local", caller.local}});
  }

  Admitted admitted = admit(bridge, caller, std::move(req));
  if (!admitted.request) return Outcome::error(std::move(admitted.refusal));
  try {
    if (std::holds_alternative<rpc::Snapshot>(*admitted.request) && bridge.snapshots)
      return Outcome::text(bridge.snapshots->text(engine));
    if (std::holds_alternative<rpc::Devices>(*admitted.request) && bridge.devices)
      return Outcome::text(bridge.devices->read(*engine.db()));
    dispatch::Answer answer = dispatch::answer(engine, std::move(*admitted.request), std::move(gone));
    if (answer.text) return Outcome::text(std::move(answer.text));
    return Outcome::value(std::move(answer.value));
  } catch (const std::exception& e) {
    return Outcome::error(error_text(e));
  }
}

}  // namespace

Admitted admit(const Bridge& bridge, const Caller& caller, Json req) {
  // The table judges the request as sent, then once more as decoded, so a request in another form
  // (an array, a patch that is no object) is held to the same rules. A Face ID proof is checked
  // once for the answer it confirms.
  Tolvet engine = bridge.tolvet;
  std::optional<passkey::Purpose> proven;
  Json proof = nullptr;
  // Copied now because the member is erased before decoding, while the second gate may still need
  // it.
  if (const Json* p = member(req, "step_up")) proof = *p;
  if (!caller.local) {
    Gate gate = remote_gate(engine, req);
    if (auto* r = std::get_if<Refuse>(&gate)) return {std::nullopt, r->text};
    if (auto* up = std::get_if<StepUp>(&gate)) {
      try {
        step_up(bridge, caller, up->purpose, req);
      } catch (const std::exception& e) {
        return {std::nullopt, s(e)};
      }
      proven = up->purpose;
    }
  }
  if (req.is_object()) req.erase("step_up");

  rpc::Rpc decoded;
  try {
    decoded = rpc::decode(req);
  } catch (const Error& e) {
    return {std::nullopt, "bad request: " + e.message()};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("bad request: ") + e.what()};
  }

  if (!caller.local) {
    // Stamped before the second gate, so the device id it judges is the one the engine gets.
    stamp_device(decoded, caller);
    Gate gate = remote_gate(engine, decoded);
    if (auto* r = std::get_if<Refuse>(&gate)) return {std::nullopt, r->text};
    // `proven` is empty when the first gate asked for no proof, and empty differs from every
    // purpose, so a step-up that only the decoded form calls for is still checked. The same
    // purpose twice is checked once.
    if (auto* up = std::get_if<StepUp>(&gate); up && proven != up->purpose) {
      try {
        step_up(bridge, caller, up->purpose, Json{{"step_up", proof}});
      } catch (const std::exception& e) {
        return {std::nullopt, s(e)};
      }
    }
  }
  return {std::move(decoded), {}};
}

// The first member present as text decides: a bad token is denied even when a passcode stands
// beside it. Tokens come before the lockout check, so paired phones still get in while codes and
// passcodes are paused.
SignIn sign_in(const Bridge& bridge, const Json& auth) {
  Tolvet engine = bridge.tolvet;
  if (const std::string* token = text_member(auth, "token")) {
    std::optional<Device> device;
    try {
      device = phone::check(*engine.db(), *token);
    } catch (const std::exception& e) {
      return denied(s(e));
    }
    if (!device) return denied(kNotPaired);
    SignIn ok;
    ok.accepted = true;
    ok.caller.device = std::move(device);
    return ok;
  }

  if (bridge.locked_out()) return denied(kLockedOut);

  if (const std::string* code = text_member(auth, "pair")) {
    const std::string* name = text_member(auth, "name");
    std::optional<phone::Redeemed> redeemed;
    try {
      redeemed = phone::redeem(*engine.db(), *code, name ? std::string_view(*name) : std::string_view("A phone"));
    } catch (const std::exception& e) {
      bridge.missed();
      return denied(s(e));
    }
    engine.emit(ev::Devices{});
    SignIn ok;
    ok.accepted = true;
    ok.caller.device = std::move(redeemed->device);
    ok.token = std::move(redeemed->token);
    return ok;
  }

  const std::string* given = text_member(auth, "passcode");
  if (!given && auth.is_string()) given = &auth.get_ref<const std::string&>();
  if (bridge.passcode && given && same(*given, bridge.passcode->expose())) {
    // The caller is left without a device, so its push requests carry a null id and "unpair_self"
    // is refused.
    SignIn ok;
    ok.accepted = true;
    return ok;
  }
  // Also reached with no passcode given or none set up, and counted as a miss all the same.
  bridge.missed();
  return denied(kNotSignedIn);
}

std::string sign_in_frame(const SignIn& s) {
  if (!s.accepted) return json::dump(Json{{"auth", "denied"}, {"reason", s.reason}});
  Json j{{"auth", "ok"}, {"local", false}};
  j["device"] = s.caller.device ? Json(*s.caller.device) : Json(nullptr);
  j["token"] = s.token ? Json(s.token->expose()) : Json(nullptr);
  return json::dump(j);
}

// A message that is no object leaves the id and request null and `op` empty, so run hands it to
// admit like any operation it does not answer itself, and the answer carries a null id.
Frame answer_request(const Bridge& bridge, const Caller& caller, Json message, std::stop_token gone) {
  Json id = nullptr;
  Json req = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = std::move(*it);
    if (auto it = message.find("req"); it != message.end()) req = std::move(*it);
  }
  std::string op;
  // Copied out, since `name` points into `req`, which is moved into run.
  if (const std::string* name = text_member(req, "op")) op = *name;
  Outcome out = run(bridge, caller, std::move(req), op, std::move(gone));
  // Members in name order, as a JSON object is written: "id" before "ok", "err" before "id".
  if (out.written) return Frame("{\"id\":" + json::dump(id) + ",\"ok\":", std::move(out.written), "}");
  Json answer{{"id", std::move(id)}};
  if (out.ok)
    answer["ok"] = std::move(*out.ok);
  else
    answer["err"] = std::move(out.err);
  return json::dump(answer);
}

// With a gap of 500 ms, events at 0, 300, 500 and 700 ms go pass, drop, pass, drop. A dropped
// event leaves the stored time alone; otherwise a steady flow closer than the gap would never pass
// again. There is no lock, so calls on one throttle must not overlap.
bool StreamThrottle::pass(std::int64_t agent, std::chrono::steady_clock::time_point now) {
  auto it = last.find(agent);
  if (it != last.end() && now - it->second < gap) return false;
  last[agent] = now;
  return true;
}

}  // namespace tolvet::bridge
