#pragma once

// Sending notices to paired phones: Web Push to browsers' push services (encrypted and signed in
// crypto/push) and the maker's relay for the phone app. Deliveries run one after another on the
// caller's thread; no lock is held while a delivery waits on the network.

#include "engine/engine.hpp"
#include "notify/notice.hpp"
#include "store/devices.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvet::notify {

inline constexpr std::chrono::seconds kWebPushTimeout{20};
inline constexpr std::chrono::seconds kRelayTimeout{30};
// The largest payload whose encrypted body stays within the 4096 bytes every push service takes
// (86 bytes of header, the delimiter and the 16-byte tag come on top).
inline constexpr std::size_t kPayloadMax = 3993;
// The most of a push service's refusal shown in an error (characters).
inline constexpr std::size_t kRefusalShown = 200;
// Who push services may contact about this sender when there is no https phone address.
inline constexpr const char* kContact = "mailto:support@wendle.app";

// The public key text (87 characters) of this computer's push key in "push-key" of the data
// home, made there on first use.
std::string public_key(const Tolvet& t);

// The VAPID subject: the phone address when it is an https address, else the maker's contact.
std::string subject(const Settings& s);

// Whether a target is the phone app's (its endpoint begins with "apns") rather than a browser's.
bool is_app_target(const PushTarget& target);
// The Apple device token of a phone-app endpoint ("apns:" or "apns-dev:" taken off).
std::string app_token(const std::string& endpoint);

// Hands the phone-app targets' notice to the maker's relay; the number it reports sent. Fails
// without a phone address, when the relay cannot be reached or refuses.
std::int64_t push_apns(const Tolvet& t, const std::vector<PushTarget>& targets, const Payload& payload);

// Sends the notice to every target: the phone-app ones through the relay, the others by Web Push.
// A subscription the push service or the relay reports gone is cleared (with a `devices` event).
// Each failure is written to standard error and the next target is tried; the number of notices
// accepted, or, when none was, the last failure (a Web Push failure before the relay's).
std::int64_t push_to(const Tolvet& t, const std::vector<PushTarget>& targets, const Payload& payload);

}  // namespace tolvet::notify
