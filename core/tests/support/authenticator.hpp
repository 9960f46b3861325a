#pragma once

// A software authenticator for tests: a WebAuthn passkey that signs as a phone's platform
// authenticator does (flags UP and UV, "none" attestation), and the phone app's own P-256 key.

#include "base/json.hpp"
#include "cbor_writer.hpp"
#include "crypto/crypto.hpp"
#include "crypto/passkey.hpp"
#include "crypto_bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvet::testing {

namespace w = cbor;

inline std::string b64(std::string_view bytes) { return crypto::base64url_encode(bytes); }

inline std::string fresh_scalar() {
  for (;;) {
    std::string s = crypto::random_bytes(32);
    if (crypto::p256_public(s)) return s;
  }
}

// One P-256 credential.
struct Authenticator {
  std::string scalar = fresh_scalar();
  std::string point = *crypto::p256_public(scalar);
  std::string id = crypto::random_bytes(20);
  std::string rp_id;
  unsigned char flags = 0x05;

  explicit Authenticator(std::string rp) : rp_id(std::move(rp)) {}

  static Json client_data(std::string_view type, std::string_view challenge,
                          std::string_view origin) {
    return Json{{"type", type}, {"challenge", challenge}, {"origin", origin},
                {"crossOrigin", false}};
  }

  std::string auth_data(std::uint32_t counter, unsigned char extra_flags,
                        std::string_view attested) const {
    std::string out = crypto::sha256(rp_id);
    out += static_cast<char>(flags | extra_flags);
    for (int i = 3; i >= 0; --i) out += static_cast<char>((counter >> (8 * i)) & 0xFF);
    out += attested;
    return out;
  }

  std::string attestation(std::uint32_t counter, std::string_view key) const {
    std::string attested(16, '\0');
    attested += static_cast<char>(id.size() >> 8);
    attested += static_cast<char>(id.size() & 0xFF);
    attested += id;
    attested += key;
    return w::map({{w::text("fmt"), w::text("none")},
                   {w::text("attStmt"), w::map({})},
                   {w::text("authData"), w::bytes(auth_data(counter, 0x40, attested))}});
  }

  passkey::Registration make(const Json& data, std::uint32_t counter = 0) const {
    return {b64(id), b64(json::dump(data)), b64(attestation(counter, w::cose_key(point)))};
  }
  passkey::Registration make(const passkey::Rp& rp, std::string_view challenge, std::uint32_t counter = 0) const {
    return make(client_data("webauthn.create", challenge, rp.origin), counter);
  }

  std::string sign(std::string_view message, bool high_s = false) const {
    return der_signature(*crypto::p256_sign(scalar, message), high_s);
  }

  passkey::Assertion get(const Json& data, std::uint32_t counter, bool high_s = false) const {
    const std::string client = json::dump(data);
    const std::string ad = auth_data(counter, 0, {});
    return {b64(id), b64(client), b64(ad), b64(sign(ad + crypto::sha256(client), high_s))};
  }
  passkey::Assertion get(const passkey::Rp& rp, std::string_view challenge, std::uint32_t counter) const {
    return get(client_data("webauthn.get", challenge, rp.origin), counter);
  }
};

// The phone app's key: signs "wendle-face-id:<action>:<challenge>".
struct AppKey {
  std::string scalar = fresh_scalar();
  std::string point = *crypto::p256_public(scalar);

  std::string sign(std::string_view action, std::string_view challenge) const {
    const std::string text = "wendle-face-id:" + std::string(action) + ":" + std::string(challenge);
    return b64(der_signature(*crypto::p256_sign(scalar, text)));
  }
};

}  // namespace tolvet::testing
