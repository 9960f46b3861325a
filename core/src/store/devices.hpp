#pragma once

// Paired phones as the store keeps them.

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvet {

// A paired phone as the interface and the bridge session see it.
struct Device {
  std::int64_t id = 0;
  std::string name;
  std::string created_at;
  std::optional<std::string> last_seen;
  bool push = false;           // a push subscription is stored
  bool passkey = false;        // a Face ID key is stored
  bool passkey_setup = false;  // the key-setup window is open now
  bool operator==(const Device&) const = default;
};

// {"id", "name", "created_at", "last_seen", "push", "passkey", "passkey_setup"}, in this order.
OJson device_json(const Device& d);
void to_json(Json& j, const Device& d);

// One push destination of a living phone.
struct PushTarget {
  std::int64_t device_id = 0;
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};

// A phone's Face ID key as stored with its device.
struct DeviceKey {
  std::string credential_id;
  std::string public_key;
  std::string rp;
  std::uint32_t counter = 0;
  bool operator==(const DeviceKey&) const = default;
};

// A push subscription as stored: endpoint, p256dh and auth are set and cleared together.
struct PushSubscription {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};

// Seconds a phone may set up its Face ID key after pairing or after a reset on the Mac.
inline constexpr std::int64_t kPasskeySetupSeconds = 900;

namespace db {
// Whole seconds since the Unix epoch on the engine's clock.
std::int64_t unix_now();
}  // namespace db

}  // namespace tolvet
