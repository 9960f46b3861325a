#pragma once

// A phone's push subscription as it sends it: a browser's Web Push subscription, or the phone
// app's Apple device token.

#include "base/json.hpp"
#include "store/devices.hpp"

namespace tolvet::notify {

// The stored form of a subscription: a browser's endpoint with its p256dh and auth texts as
// received, or "apns:" / "apns-dev:" (`sandbox` true) and the Apple token with empty keys. Throws
// `Error` with the refusal for one that cannot be used.
PushSubscription subscription_from(const Json& sent);

}  // namespace tolvet::notify
