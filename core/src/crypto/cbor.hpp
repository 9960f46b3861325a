#pragma once

// The passkey module's small reader for what WebAuthn sends: one CBOR item at a time, COSE P-256
// keys, and authenticator data. It reads no more of CBOR than passkeys need and refuses what it
// does not read (indefinite lengths, nesting deeper than 8 levels, lengths beyond the input).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::passkey {

// One decoded CBOR item. Tags are dropped (the tagged item stands for itself).
struct Cbor {
  enum class Kind { Uint, Neg, Bytes, Text, Array, Map, Simple };

  Kind kind = Kind::Uint;
  // Uint: the value; Neg: n for the value -1 - n; Simple: the raw argument (a simple value's
  // number, or a float's bits undecoded).
  std::uint64_t arg = 0;
  // Bytes and Text (valid UTF-8): the string's bytes.
  std::string bytes;
  // Array: the items in order. Map: keys and values alternating, in input order, duplicates kept.
  std::vector<Cbor> items;

  static Cbor uint(std::uint64_t v) { return {Kind::Uint, v, {}, {}}; }
  static Cbor neg(std::uint64_t n) { return {Kind::Neg, n, {}, {}}; }
  static Cbor byte_string(std::string b) { return {Kind::Bytes, 0, std::move(b), {}}; }
  static Cbor text(std::string t) { return {Kind::Text, 0, std::move(t), {}}; }
  static Cbor simple(std::uint64_t v) { return {Kind::Simple, v, {}, {}}; }

  bool is(Kind k) const { return kind == k; }
  // For a map: the value of the first pair whose key equals `key`, else null.
  const Cbor* find(const Cbor& key) const;

  bool operator==(const Cbor& other) const = default;
};

// Reads one item at `pos` (advanced past it), at nesting `depth` (0 for a top-level item).
// Bytes after the item are left unread. Throws tolvet::Error with a plain sentence.
Cbor cbor_read(std::string_view input, std::size_t& pos, std::uint8_t depth);

// The 65-byte uncompressed P-256 point of a COSE EC2 / ES256 / P-256 key.
std::string cose_p256(const Cbor& key);

struct AttestedCredential {
  std::string id;
  Cbor public_key;  // a COSE key, not yet decoded
};

struct AuthData {
  std::optional<AttestedCredential> credential;  // present when the AT flag is set
  std::uint32_t counter = 0;
};

// Splits WebAuthn authenticator data, checking the relying-party hash and the UP and UV flags.
AuthData parse_auth_data(std::string_view data, std::string_view rp_id);

}  // namespace tolvet::passkey
