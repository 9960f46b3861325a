#pragma once

// Web Push for browsers on paired phones: the sender's VAPID identity (RFC 8292), kept as a P-256
// secret scalar in the data home's "push-key" file, and the aes128gcm encryption of one message
// body for one subscription (RFC 8291). Nothing here touches the network or the database.

#include "crypto/crypto.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvet::push {

// Seconds a VAPID token stays valid.
constexpr std::int64_t kTokenSeconds = 43200;
constexpr std::uint32_t kRecordSize = 4096;

class Vapid {
 public:
  // Reads the key file, or makes a new key and writes it (owner-only) when the file cannot be
  // read. The file holds the 32-byte scalar in URL-safe base64 without padding.
  static Vapid load_or_create(const std::filesystem::path& path);

  // The uncompressed public point in URL-safe base64 (87 characters): the application server key.
  std::string public_key() const;

  // The value of the Authorization header for a push to `endpoint`: "vapid t=<JWT>, k=<key>",
  // the JWT signed with ES256 and valid for 12 hours from `now` (Unix seconds).
  std::string authorization(std::string_view endpoint, std::string_view subject,
                            std::int64_t now) const;
  // The same at the current time.
  std::string authorization(std::string_view endpoint, std::string_view subject) const;

 private:
  explicit Vapid(crypto::Wiped scalar, std::string public_point);
  crypto::Wiped scalar_;
  std::string public_point_;
};

// Encrypts `payload` for one subscription: its p256dh key and auth secret (raw bytes). A one-time
// P-256 key and a 16-byte salt are drawn fresh for every message. Gives salt, record size (4096, or
// payload size + 18 when that is larger), key id length 65, the one-time public key, then the
// AES-128-GCM ciphertext of payload + 0x02 with its tag: payload size + 103 bytes.
std::string encrypt(std::string_view payload, std::string_view p256dh, std::string_view auth);

// `encrypt` with the one-time secret scalar (32 bytes) and salt given: only for checking against
// published test vectors. Never reuse either for a real message.
std::string encrypt_with_keys(std::string_view payload, std::string_view p256dh, std::string_view auth,
                              std::string_view onetime_secret, std::string_view salt);

// The record size a body of `payload_size` bytes carries: 4096, or payload size + 18 when larger.
std::uint32_t record_size(std::size_t payload_size);

}  // namespace tolvet::push
