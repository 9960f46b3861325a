#pragma once

// Face ID for paired phones: setting up a phone's key, and confirming an answer the Mac will not
// take from a phone on its word alone. Each function throws Error whose message is the text for
// the phone.

#include "base/json.hpp"
#include "bridge/gate.hpp"
#include "bridge/state.hpp"
#include "crypto/passkey.hpp"

namespace tolvet::bridge {

// A challenge lives this long, in milliseconds, as phones are told.
inline constexpr std::int64_t kChallengeMillis = passkey::kChallengeSeconds * 1000;

// The relying party of the phone address in the settings as they stand now.
passkey::Rp rp(const Bridge& bridge);

// "passkey_options": a fresh setup challenge for the caller's phone.
Json passkey_options(const Bridge& bridge, const Caller& caller, const Json& req);
// "passkey_register": verifies and stores the phone's new key; answers {"device"}.
Json passkey_register(const Bridge& bridge, const Caller& caller, const Json& req);
// "step_up_options": a fresh challenge bound to exactly the answer the request names.
Json step_up_options(const Bridge& bridge, const Caller& caller, const Json& req);
// Checks the proof in the request's "step_up" member for the answer `purpose`; returns when it holds.
void step_up(const Bridge& bridge, const Caller& caller, const passkey::Purpose& purpose, const Json& req);

}  // namespace tolvet::bridge
