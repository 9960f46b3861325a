/*
 * Turns the records a phone sends into verified keys and approvals. Both setup and approval first
 * spend the challenge in `Challenges`, then check the signed data, so a failed proof still uses
 * its challenge up. Browser passkeys go through client data, authenticator data and a signature
 * over both, while app keys sign one short text. Records of the wrong shape give an empty optional
 * from `from_json`; later failures are thrown as Error with a sentence. The functions store no
 * keys: they hand back a Passkey or counter for the caller to keep.
 */
#include "crypto/passkey.hpp"

#include "crypto/crypto.hpp"
#include "base/error.hpp"
#include "crypto/web_origin.hpp"

#include <algorithm>
#include <arpa/inet.h>

#include <array>

namespace tolvet::passkey {

namespace {

// No WebAuthn field comes near this; reading CBOR costs many times its size in memory, so a larger
// field is refused before it is decoded.
constexpr std::size_t kMaxFieldBytes = 64 * 1024;

// Challenges waiting to be used, at most; the one nearest its end makes room for a new one.
constexpr std::size_t kMaxChallenges = 1024;

// A base64url field: white space around it and trailing "=" are dropped, the rest is strict.
std::string decode_field(std::string_view text, std::string_view name) {
  // Measured on the encoded text, before any work is done on it: 65536 characters decode to at
  // most 49152 bytes.
  if (text.size() > kMaxFieldBytes) throw Error(std::string(name) + " is too large");
  text = crypto::trim_space(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) throw Error(std::string(name) + " isn't base64url");
  return std::move(*bytes);
}

// Drops only the "=" signs and decodes nothing, so credential ids are compared as base64url text.
std::string without_padding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return std::string(text);
}

// Whether a host would be read as an IP address: an IPv6 literal, a dotted IPv4 address, or a
// name whose last label is a number (which URL parsers read as IPv4 too).
bool ip_host(const std::string& host) {
  // An empty host counts as an address so that the caller refuses it.
  if (host.empty() || host.front() == '[') return true;
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) return true;
  if (inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) return true;
  std::string_view h = host;
  // A single closing dot marks the DNS root and doesn't change the host, so "10.0.0.1." is judged
  // by its label "1".
  if (h.back() == '.') h.remove_suffix(1);
  // Without a dot the whole host is the last label, so "2130706433" is caught as a number.
  const std::string_view last = h.substr(h.rfind('.') == std::string_view::npos ? 0 : h.rfind('.') + 1);
  if (last.empty()) return false;
  std::string_view digits = last;
  // "0x7f" is cut to "7f" and counts as a number; "0xyz" has letters outside hex and stays a name.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    return digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// The named text members of a record, from an object or from an array of exactly these texts.
template <std::size_t N>
std::optional<std::array<std::string, N>> read_record(const Json& v,
                                                      const std::array<const char*, N>& names) {
  // `names` serves both shapes: as keys for an object and as the order of places for an array. One
  // missing or non-text member fails the whole record.
  std::array<std::string, N> out;
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(names[i]);
      if (it == v.end() || !it->is_string()) return std::nullopt;
      out[i] = it->template get<std::string>();
    }
    return out;
  }
  if (v.is_array() && v.size() == N) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!v[i].is_string()) return std::nullopt;
      out[i] = v[i].template get<std::string>();
    }
    return out;
  }
  return std::nullopt;
}

// ECDSA P-256 over SHA-256 of `message`, the signature in DER and normalised to low S.
void verify_signature(std::string_view point, std::string_view message,
                      std::string_view signature_text) {
  const std::string der = decode_field(signature_text, "signature");
  // A high s is lowered here and not refused, as phones may send either form. Lowering also
  // enforces the strict DER form before the key is used.
  auto low = crypto::ecdsa_low_s(der);
  if (!low) throw Error("the signature is malformed");
  if (!crypto::p256_verify(point, message, *low)) {
    throw Error("the Face ID signature didn't verify");
  }
}

}  // namespace

Rp Rp::from_public_url(std::string_view text) {
  const std::string_view trimmed = crypto::trim_space(text);
  if (trimmed.empty()) throw Error("set the phone address on the Mac first");
  web::Origin origin;
  try {
    origin = web::origin_of(trimmed);
  } catch (const Error&) {
    // An address that can't be parsed gets the same sentence as a missing one, since the user's
    // next step is the same.
    throw Error("set the phone address on the Mac first");
  }
  if (origin.scheme != "https") throw Error("Face ID needs the phone address to be https");
  // WebAuthn needs a domain name as relying-party id, so a key could not be made under an address.
  if (ip_host(origin.host)) {
    throw Error("Face ID needs the phone address to be a name, not an IP address");
  }
  return Rp{origin.host, origin.text};
}

std::string Challenges::issue(std::int64_t device_id, const Purpose& purpose, std::int64_t now) {
  // Drawn before the lock is taken, so other connections don't wait for the random source.
  std::string challenge = crypto::base64url_encode(crypto::random_bytes(32));
  std::lock_guard lock(mutex_);
  // The comparison is strict, as in `take`: a challenge issued at 1000 expires at 1120, still
  // works at 1120 and is swept at 1121.
  std::erase_if(issued_, [&](const auto& entry) { return entry.second.expires_at < now; });
  // Leaves at most 1023 entries, so the one added below brings the map to no more than
  // kMaxChallenges.
  while (issued_.size() >= kMaxChallenges) {
    auto oldest = std::min_element(issued_.begin(), issued_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    issued_.erase(oldest);
  }
  issued_[challenge] = Issued{purpose, device_id, now + kChallengeSeconds};
  return challenge;
}

void Challenges::take(std::string_view challenge, std::int64_t device_id, const Purpose& purpose,
                      std::int64_t now) {
  std::optional<Issued> entry;
  {
    // Finding and erasing happen under one lock, so of two requests with the same challenge only
    // one gets the entry.
    std::lock_guard lock(mutex_);
    auto it = issued_.find(challenge);
    if (it != issued_.end()) {
      entry = std::move(it->second);
      issued_.erase(it);
    }
  }
  if (!entry) throw Error("that confirmation is unknown or already used");
  if (entry->expires_at < now) throw Error("that confirmation expired; try again");
  // Purposes compare petition, action and text, so an approval can't be moved to a changed answer.
  // A registration holds no answer and so never equals an approval.
  if (entry->device_id != device_id || !(entry->purpose == purpose)) {
    throw Error("that confirmation was for something else");
  }
}

std::size_t Challenges::size() const {
  std::lock_guard lock(mutex_);
  return issued_.size();
}

std::optional<Registration> Registration::from_json(const Json& v) {
  // The struct below is filled by position, so these names must keep the order of its fields. An
  // array record follows the same order.
  auto r = read_record<3>(v, {"credential_id", "client_data_json", "attestation_object"});
  if (!r) return std::nullopt;
  return Registration{(*r)[0], (*r)[1], (*r)[2]};
}

std::optional<Assertion> Assertion::from_json(const Json& v) {
  auto r = read_record<4>(
      v, {"credential_id", "client_data_json", "authenticator_data", "signature"});
  if (!r) return std::nullopt;
  return Assertion{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
}

std::optional<AppKeyRegistration> AppKeyRegistration::from_json(const Json& v) {
  auto r = read_record<3>(v, {"public_key", "challenge", "signature"});
  if (!r) return std::nullopt;
  return AppKeyRegistration{(*r)[0], (*r)[1], (*r)[2]};
}

std::optional<AppKeyAssertion> AppKeyAssertion::from_json(const Json& v) {
  auto r = read_record<2>(v, {"challenge", "signature"});
  if (!r) return std::nullopt;
  return AppKeyAssertion{(*r)[0], (*r)[1]};
}

// Reads the challenge before anything is verified. It serves only to look up the issued entry; the
// other claims in the data are checked later.
std::string client_challenge(std::string_view client_data) {
  const Json data = json::parse(decode_field(client_data, "client data"));
  if (data.is_object()) {
    auto it = data.find("challenge");
    if (it != data.end() && it->is_string()) return it->get<std::string>();
  }
  throw Error("client data has no challenge");
}

std::string check_client_data(std::string_view bytes, std::string_view type, const Rp& rp,
                              std::string_view challenge) {
  auto parsed = json::try_parse(bytes);
  if (!parsed) throw Error("client data isn't JSON");
  const Json& data = *parsed;
  // Gives null for a missing member and for data that isn't an object, so each check below fails
  // with its own sentence.
  const auto member = [&](const char* name) -> const Json* {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
  };
  // Keeps a setup response from passing as an approval, and the reverse.
  const Json* got_type = member("type");
  if (!got_type || !got_type->is_string() || got_type->get<std::string>() != type) {
    throw Error("wrong kind of WebAuthn response");
  }
  const Json* got_challenge = member("challenge");
  if (!got_challenge || !got_challenge->is_string() ||
      got_challenge->get<std::string>() != challenge) {
    throw Error("the response answers a different challenge");
  }
  const Json* origin = member("origin");
  if (!origin || !origin->is_string() || origin->get<std::string>() != rp.origin) {
    // "?" stands in the message for an origin that is missing or not text.
    const std::string used = origin && origin->is_string() ? origin->get<std::string>() : "?";
    throw Error("Face ID was used from " + used + " but this Mac expects " + rp.origin);
  }
  // Browsers may leave this member out, so its absence is accepted and only true is refused.
  const Json* cross = member("crossOrigin");
  if (cross && cross->is_boolean() && cross->get<bool>()) {
    throw Error("cross-origin WebAuthn isn't accepted");
  }
  // Hashes the bytes as received and not the JSON written out again, because the authenticator
  // signs the hash of exactly those bytes.
  return crypto::sha256(bytes);
}

Passkey verify_registration(const Rp& rp, std::string_view challenge, const Registration& reg) {
  const std::string client_data = decode_field(reg.client_data_json, "client data");
  check_client_data(client_data, "webauthn.create", rp, challenge);
  const std::string attestation = decode_field(reg.attestation_object, "attestation");
  std::size_t pos = 0;
  const Cbor object = cbor_read(attestation, pos, 0);
  // Only authData is used from the attestation object; the attestation statement plays no part in
  // the result.
  const Cbor* auth_data = object.find(Cbor::text("authData"));
  if (!auth_data || !auth_data->is(Cbor::Kind::Bytes)) {
    throw Error("attestation has no authenticator data");
  }
  const AuthData parsed = parse_auth_data(auth_data->bytes, rp.id);
  if (!parsed.credential) throw Error("the authenticator didn't return a credential");
  // The id is taken from the authenticator data, and the one the phone names beside it must agree,
  // so the stored id belongs to the stored key.
  const std::string credential_id = crypto::base64url_encode(parsed.credential->id);
  if (credential_id != without_padding(reg.credential_id)) {
    throw Error("credential id doesn't match the authenticator data");
  }
  const std::string point = cose_p256(parsed.credential->public_key);
  return Passkey{credential_id, crypto::base64url_encode(point), rp.id, parsed.counter};
}

Passkey register_passkey(Challenges& challenges, const Rp& rp, std::int64_t device_id,
                         const Registration& reg, std::int64_t now) {
  // The challenge comes from the phone's own data, so comparing it again in verify_registration
  // proves nothing by itself. What counts is `take`, which accepts only a challenge issued to this
  // device for a setup.
  const std::string challenge = client_challenge(reg.client_data_json);
  challenges.take(challenge, device_id, Purpose::registration(), now);
  return verify_registration(rp, challenge, reg);
}

std::uint32_t verify_assertion(const Rp& rp, std::string_view challenge, const Passkey& stored,
                               const Assertion& assertion) {
  // Comes first so that a changed phone address gives advice the user can follow and not a failed
  // origin check.
  if (stored.rp != rp.id) {
    throw Error("this phone's Face ID was set up for " + stored.rp +
                "; on the Mac, allow Face ID setup again");
  }
  if (without_padding(assertion.credential_id) != stored.credential_id) {
    throw Error("that isn't this phone's passkey");
  }
  const std::string client_data = decode_field(assertion.client_data_json, "client data");
  const std::string client_hash = check_client_data(client_data, "webauthn.get", rp, challenge);
  const std::string auth_data = decode_field(assertion.authenticator_data, "authenticator data");
  const AuthData parsed = parse_auth_data(auth_data, rp.id);
  const auto point = crypto::p256_point(decode_field(stored.public_key, "stored key"));
  if (!point) throw Error("the stored key is damaged");
  // The signed message is the authenticator data followed by the 32-byte client data hash, in that
  // order. Through the hash the signature covers the challenge and origin too.
  verify_signature(*point, auth_data + client_hash, assertion.signature);
  // Compared after the signature, which covers the counter. With 5 stored, 6 passes while 5, 4 and
  // 0 are refused; 0 after 0 passes because many authenticators keep no counter and always send
  // zero.
  if (!(parsed.counter > stored.counter || (parsed.counter == 0 && stored.counter == 0))) {
    throw Error("this passkey's counter went backwards; it may have been cloned");
  }
  return parsed.counter;
}

std::uint32_t confirm(Challenges& challenges, const Rp& rp, std::int64_t device_id,
                      const Purpose& purpose, const Passkey& stored, const Assertion& assertion,
                      std::int64_t now) {
  const std::string challenge = client_challenge(assertion.client_data_json);
  // The challenge is spent before the assertion is verified, so a retry after any failure from
  // here on needs a new one.
  challenges.take(challenge, device_id, purpose, now);
  return verify_assertion(rp, challenge, stored, assertion);
}

// Takes the key as raw SEC1 bytes, so callers decode the stored base64url first.
void app_verify(std::string_view public_key, std::string_view action, std::string_view challenge,
                std::string_view signature) {
  const auto point = crypto::p256_point(public_key);
  if (!point) throw Error("the phone's Face ID key isn't a P-256 key");
  // The action is part of the signed text, so a signature made for "register" doesn't verify for
  // "approve".
  const std::string text =
      "wendle-face-id:" + std::string(action) + ":" + std::string(challenge);
  verify_signature(*point, text, signature);
}

Passkey register_app_key(Challenges& challenges, std::int64_t device_id,
                         const AppKeyRegistration& reg, std::int64_t now) {
  challenges.take(reg.challenge, device_id, Purpose::registration(), now);
  const std::string key = decode_field(reg.public_key, "public key");
  // p256_point would take the compressed form as well, but the id below hashes these bytes, and
  // one key in two forms would get two ids.
  if (key.size() != 65 || key[0] != 0x04) {
    throw Error("the phone's Face ID key should be an uncompressed P-256 point");
  }
  // Verifying with the new key itself shows that the phone holds its private half before the key
  // is returned for storing.
  app_verify(key, "register", reg.challenge, reg.signature);
  // The cut applies to the encoded hash: 16 characters of 6 bits keep 96 bits of it. The same key
  // gives the same id each time.
  const std::string id = "app-" + crypto::base64url_encode(crypto::sha256(key)).substr(0, 16);
  // The counter stays 0 because the text an app key signs carries none; confirm_app_key relies on
  // the one-time challenge.
  return Passkey{id, crypto::base64url_encode(key), std::string(kAppRp), 0};
}

void confirm_app_key(Challenges& challenges, std::int64_t device_id, const Purpose& purpose,
                     const Passkey& stored, const AppKeyAssertion& assertion, std::int64_t now) {
  // Tested before `take`, so trying with the wrong kind of key leaves the challenge unspent.
  if (stored.rp != kAppRp) {
    throw Error(
        "this phone's Face ID was set up in Safari; approve from there, or set it up again in "
        "the app");
  }
  challenges.take(assertion.challenge, device_id, purpose, now);
  const std::string key = decode_field(stored.public_key, "stored key");
  app_verify(key, "approve", assertion.challenge, assertion.signature);
}

}  // namespace tolvet::passkey
