/*
 * Checks the JSON a phone sent and converts it to the stored form. An "apns" text decides the
 * route: when present, the browser members are not looked at. The member lookup gives null for a
 * missing member, a wrong type or a non-object, so one test covers all three.
 */
#include "notify/subscription.hpp"

#include "base/error.hpp"

#include <algorithm>

namespace tolvet::notify {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

const Json* text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

PushSubscription subscription_from(const Json& sent) {
  if (const Json* apns = text_member(sent, "apns")) {
    const std::string token = apns->get<std::string>();
    // The hex test also refuses a token that already carries an "apns:" prefix.
    if (token.size() < 32 || !std::all_of(token.begin(), token.end(), hex_digit))
      throw Error("that isn't an Apple device token");
    // `sent` is known to be an object here, since a text member was found in it. A missing or
    // non-boolean "sandbox" counts as false.
    auto sandbox = sent.find("sandbox");
    const bool dev = sandbox != sent.end() && sandbox->is_boolean() && sandbox->get<bool>();
    return PushSubscription{(dev ? "apns-dev:" : "apns:") + token, "", ""};
  }
  const Json* endpoint = text_member(sent, "endpoint");
  if (!endpoint) throw Error("subscription has no endpoint");
  if (!endpoint->get<std::string>().starts_with("https://")) throw Error("push endpoints must be https");
  // Missing keys become null, which then fails as a missing p256dh key.
  const Json keys = sent.is_object() && sent.contains("keys") ? sent["keys"] : Json(nullptr);
  const Json* p256dh = text_member(keys, "p256dh");
  if (!p256dh) throw Error("subscription has no p256dh key");
  const Json* auth = text_member(keys, "auth");
  if (!auth) throw Error("subscription has no auth secret");
  return PushSubscription{endpoint->get<std::string>(), p256dh->get<std::string>(), auth->get<std::string>()};
}

}  // namespace tolvet::notify
