#pragma once

// The rules a remote caller is held to: the operations only the Mac itself may run, and the
// approvals a phone must confirm with Face ID. Callers on the Mac never pass through here.

#include "base/json.hpp"
#include "crypto/passkey.hpp"
#include "engine/engine.hpp"
#include "rpc/rpc.hpp"
#include "store/devices.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvet::bridge {

// Who is on a connection, fixed at sign-in.
struct Caller {
  std::optional<Device> device;  // the paired phone, when it signed in by token or pairing code
  bool local = false;
};

struct Allow {};
struct Refuse {
  std::string text;
};
// The request goes on only after a Face ID confirmation of this answer.
struct StepUp {
  passkey::Purpose purpose;
};
using Gate = std::variant<Allow, Refuse, StepUp>;

// Every refusal ends with this.
inline constexpr std::string_view kOnlyFromMac = "only from the Mac Wendle runs on";

// The table on the request as it came (an object with "op").
Gate remote_gate(const Tolvet& engine, const Json& req);
// The same table on the decoded request, whatever form it came in.
Gate remote_gate(const Tolvet& engine, const rpc::Rpc& req);

// Approving a petition of these kinds needs Face ID: "budget", "sandbox", "web_after_read",
// "connector_write".
bool needs_step_up(std::string_view kind);

// The answer an "answer" request gives: its integer "petition_id", its text "action" and its
// "text" (empty when not a text); none without the first two.
std::optional<passkey::Purpose> answer_purpose(const Json& req);

// The caller's living device, read afresh; throws Error with the text for the phone.
Device live_device(const Tolvet& engine, const Caller& caller);

// The error's own message, without its causes.
std::string s(const std::exception& e);

// Whole seconds since the Unix epoch.
std::int64_t now_secs();

}  // namespace tolvet::bridge
