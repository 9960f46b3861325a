#pragma once

// The small set of primitives the sealed boxes are built from, on OpenSSL 3. Byte strings are
// carried in std::string; the ones that hold key material live in a `Wiped` buffer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::seal {

// A byte buffer that overwrites its contents with zeros when it is dropped or moved from.
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(std::size_t size) : bytes_(size, '\0') {}
  explicit Wiped(std::string_view bytes) : bytes_(bytes) {}
  // Takes over the string's buffer; a short string's inline bytes are cleared in the source.
  explicit Wiped(std::string&& bytes) noexcept;
  Wiped(const Wiped& other) : bytes_(other.bytes_) {}
  Wiped(Wiped&& other) noexcept;
  Wiped& operator=(const Wiped& other);
  Wiped& operator=(Wiped&& other) noexcept;
  ~Wiped() { wipe(); }

  unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  const unsigned char* data() const noexcept {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::string_view view() const noexcept { return bytes_; }
  // Overwrites the bytes with zeros and leaves the buffer empty.
  void wipe() noexcept;

 private:
  std::string bytes_;
};

// URL-safe base64 ("-" and "_") without padding.
std::string base64url_encode(std::string_view bytes);
// Strict URL-safe base64 without padding: no "=", nothing outside the alphabet (white space
// included), no length that leaves a lone character, and zero unused bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);

// Bytes from the operating system's secure random source. A failing source ends the process:
// nothing sound can be done without it.
std::string random_bytes(std::size_t count);
void random_fill(unsigned char* out, std::size_t count);

// HKDF with SHA-256 (RFC 5869): the extract step gives the 32-byte PRK; expand gives `length`
// bytes, or none when HKDF refuses (a length over 255 * 32).
Wiped hkdf_extract(std::string_view salt, std::string_view ikm);
std::optional<Wiped> hkdf_expand(std::string_view prk, std::string_view info, std::size_t length);

// AES-GCM with a 12-byte nonce and a 16-byte tag; the key length (16 or 32) picks AES-128 or
// AES-256. `gcm_seal` gives the ciphertext followed by the tag, none for a key or nonce of the
// wrong length. `gcm_open` takes that form back and gives none when the tag does not match.
std::optional<std::string> gcm_seal(std::string_view key, std::string_view nonce,
                                    std::string_view aad, std::string_view plaintext);
std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce,
                                    std::string_view aad, std::string_view sealed);

// X25519 (RFC 7748). `x25519` gives the shared 32 bytes, none when an argument is not 32 bytes
// or the result is all zeros (a low-order point). `x25519_public` gives scalar times the base.
std::optional<Wiped> x25519(std::string_view scalar, std::string_view point);
std::string x25519_public(std::string_view scalar);

// Trims white space from both ends: ASCII and the other Unicode White_Space characters in UTF-8.
std::string_view trim_space(std::string_view text);

}  // namespace tolvet::seal
