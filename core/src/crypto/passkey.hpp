#pragma once

// Checks that a paired phone's Face ID (or passcode) stands behind a setup or an answer. A phone
// proves itself with a WebAuthn passkey made in its browser, or with the phone app's own P-256
// key, which signs "wendle-face-id:<action>:<challenge>". Every proof answers a one-time
// challenge issued for that phone and that purpose, good for 120 seconds.
//
// Everything here is pure apart from `Challenges`, the in-memory store of issued challenges.
// Times are whole seconds since the Unix epoch, always passed in by the caller.

#include "crypto/cbor.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::passkey {

// The relying party: the host name of the phone address (lower case), and its origin as a
// browser writes it ("https://" host, and ":" port unless the port is 443).
struct Rp {
  std::string id;
  std::string origin;

  static Rp from_public_url(std::string_view url);
};

// One petition's answer, as the phone's answer request names it.
struct Answer {
  std::int64_t petition_id = 0;
  std::string action;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// What a challenge may be used for: setting up a key (no answer), or approving one answer.
struct Purpose {
  std::optional<Answer> answer;

  static Purpose registration() { return {}; }
  static Purpose answer_to(std::int64_t petition_id, std::string action, std::string text) {
    return {Answer{petition_id, std::move(action), std::move(text)}};
  }
  bool operator==(const Purpose&) const = default;
};

constexpr std::int64_t kChallengeSeconds = 120;

struct Issued {
  Purpose purpose;
  std::int64_t device_id = 0;
  std::int64_t expires_at = 0;
};

// The issued, not yet used challenges. One shared instance serves every connection; the lock is
// held only while the map changes.
class Challenges {
 public:
  // A fresh challenge (43 characters of base64url) for the device and purpose, good until now +
  // 120. Expired entries are swept out first.
  std::string issue(std::int64_t device_id, const Purpose& purpose, std::int64_t now);
  // Uses the challenge up (whatever the outcome) and checks that it is known, not expired, and
  // was issued to this device for this purpose.
  void take(std::string_view challenge, std::int64_t device_id, const Purpose& purpose,
            std::int64_t now);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Issued, std::less<>> issued_;
};

// A phone's key as stored with its device.
struct Passkey {
  std::string credential_id;  // passkey: base64url credential id; app key: "app-" + 16 chars
  std::string public_key;     // base64url of the 65-byte uncompressed point
  std::string rp;             // the relying-party id, or "wendle-iphone-app" for an app key
  std::uint32_t counter = 0;
  bool operator==(const Passkey&) const = default;
};

constexpr std::string_view kAppRp = "wendle-iphone-app";

// The records phones send: a JSON object with these text members (others ignored), or an array
// of exactly these texts in this order. `from_json` gives none for any other shape.
struct Registration {
  std::string credential_id, client_data_json, attestation_object;
  static std::optional<Registration> from_json(const Json& v);
};
struct Assertion {
  std::string credential_id, client_data_json, authenticator_data, signature;
  static std::optional<Assertion> from_json(const Json& v);
};
struct AppKeyRegistration {
  std::string public_key, challenge, signature;
  static std::optional<AppKeyRegistration> from_json(const Json& v);
};
struct AppKeyAssertion {
  std::string challenge, signature;
  static std::optional<AppKeyAssertion> from_json(const Json& v);
};

// The challenge named inside base64url client data.
std::string client_challenge(std::string_view client_data);
// Checks client data bytes (type, challenge, origin, no cross-origin); gives its SHA-256.
std::string check_client_data(std::string_view bytes, std::string_view type, const Rp& rp,
                              std::string_view challenge);

Passkey verify_registration(const Rp& rp, std::string_view challenge, const Registration& reg);
// A passkey's setup: takes the challenge the client data names, then verifies.
Passkey register_passkey(Challenges& challenges, const Rp& rp, std::int64_t device_id,
                         const Registration& reg, std::int64_t now);

// Gives the new signature counter; storing it is the caller's.
std::uint32_t verify_assertion(const Rp& rp, std::string_view challenge, const Passkey& stored,
                               const Assertion& assertion);
std::uint32_t confirm(Challenges& challenges, const Rp& rp, std::int64_t device_id,
                      const Purpose& purpose, const Passkey& stored, const Assertion& assertion,
                      std::int64_t now);

// Checks an app key's signature over "wendle-face-id:<action>:<challenge>".
void app_verify(std::string_view public_key, std::string_view action, std::string_view challenge,
                std::string_view signature);
Passkey register_app_key(Challenges& challenges, std::int64_t device_id,
                         const AppKeyRegistration& reg, std::int64_t now);
void confirm_app_key(Challenges& challenges, std::int64_t device_id, const Purpose& purpose,
                     const Passkey& stored, const AppKeyAssertion& assertion, std::int64_t now);

}  // namespace tolvet::passkey
