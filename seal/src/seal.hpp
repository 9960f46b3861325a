#pragma once

// Sealed boxes: public-key encryption to an X25519 key with a fresh ephemeral key per box.
// A box is 0x01, the ephemeral public key (32 bytes), a random nonce (12 bytes), then the
// AES-256-GCM ciphertext and its 16-byte tag, written as URL-safe base64 without padding. The key
// is HKDF-SHA256 of the X25519 result, salted with the ephemeral and the recipient public keys,
// with the info "wendle-seal-v1". Associated data binds a box to its purpose; it is not carried.

#include "seal_kit.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvet::seal {

// A refusal of this library, with a plain lower-case sentence.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An AES-256-GCM key made by `derive`. The key bytes are wiped when it is dropped.
class Cipher {
 public:
  explicit Cipher(Wiped key) : key_(std::move(key)) {}
  // Ciphertext followed by the tag.
  std::string seal(std::string_view nonce, std::string_view aad, std::string_view plaintext) const;
  // The plaintext, or none when the tag does not match.
  std::optional<std::string> open(std::string_view nonce, std::string_view aad,
                                  std::string_view sealed) const;

 private:
  Wiped key_;
};

// X25519 of `private_key` with `peer`, then HKDF-SHA256 with the salt `first` + `second` (all
// public keys raw, 32 bytes). Throws "not a usable key" when the X25519 result is all zeros.
Cipher derive(std::string_view private_key, std::string_view peer, std::string_view first,
              std::string_view second);

// One X25519 private key, made only by `generate` and wiped when dropped.
class Key {
 public:
  static Key generate();
  // The public key as 43 characters of URL-safe base64.
  std::string public_key() const;
  // Opens a box sealed to this key's public key with the same associated data.
  std::string open(std::string_view box, std::string_view aad) const;

 private:
  explicit Key(Wiped scalar);
  Wiped scalar_;
  std::string public_raw_;
};

// Whether `text` is a usable recipient key: at most 200 bytes, decoding (after trimming white
// space) to 32 bytes, and not a low-order point.
bool valid_public(std::string_view text);

// Seals `plaintext` to the recipient's public key text; gives the box text.
std::string seal(std::string_view recipient, std::string_view plaintext, std::string_view aad);

}  // namespace tolvet::seal
