#pragma once

// What one WebSocket connection says, apart from the socket itself: the sign-in of a remote
// caller, the answer to one request message, and the throttle of "stream" events.

#include "base/json.hpp"
#include "base/secret.hpp"
#include "bridge/gate.hpp"
#include "bridge/outbox.hpp"
#include "bridge/state.hpp"
#include "rpc/rpc.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvet::bridge {

// Sign-in outcomes are told to the phone with these texts.
inline constexpr std::string_view kNotPaired = "this phone isn't paired any more";
inline constexpr std::string_view kLockedOut =
    "Too many wrong codes. Pairing is paused for a few minutes; try again later.";
inline constexpr std::string_view kNotSignedIn = "not signed in";

struct SignIn {
  bool accepted = false;
  Caller caller;                // when accepted
  std::optional<Secret> token;  // the new device token after a pairing-code sign-in
  std::string reason;           // when denied
};

// Judges the "auth" member of a remote caller's first message: a device token, a pairing code
// ("pair", with an optional "name"), or the passcode (an object's "passcode", or a text).
// Failed codes and passcodes count toward the lockout; tokens never do.
SignIn sign_in(const Bridge& bridge, const Json& auth);

// {"auth":"ok","device":...,"local":false,"token":...} or {"auth":"denied","reason":...}
std::string sign_in_frame(const SignIn& s);

// What reaches the engine's request dispatch: the decoded request, or the text that refuses it
// ("bad request: ..." when it does not decode). A remote caller's request passes the rule table
// as sent and as decoded, proves a Face ID step-up where the table asks for one, and its push
// requests name the caller's own device.
struct Admitted {
  std::optional<rpc::Rpc> request;
  std::string refusal;
};
Admitted admit(const Bridge& bridge, const Caller& caller, Json req);

// The answer to one request message {"id", "req"}: {"id", "ok"} or {"id", "err"}, as the text sent
// back. Runs on a worker; the engine's request dispatch is called from here, told through `gone`
// when the caller's connection closes. A snapshot's answer is the bridge's kept text while nothing
// it was made from has changed, sent as it is kept (not copied).
Frame answer_request(const Bridge& bridge, const Caller& caller, Json message, std::stop_token gone = {});

// The last "stream" event passed per agent, so a connection gets at most one per agent and gap.
struct StreamThrottle {
  std::chrono::milliseconds gap;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> last;
  // Whether a "stream" event of `agent` passes at `now`; one that passes is the last from then on.
  bool pass(std::int64_t agent, std::chrono::steady_clock::time_point now);
};

}  // namespace tolvet::bridge
