#pragma once

// Pairing a phone with this computer: the short code shown on the Mac, the pairing link, and the
// device token a phone gets once and presents at every later sign-in. Codes and tokens are never
// stored in the clear, only their SHA-256 hashes.

#include "base/secret.hpp"
#include "store/db.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::phone {

// The 31 symbols of a pairing code: capitals without I, L and O, and the digits 2 to 9.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// How long a shown code stays redeemable.
inline constexpr std::int64_t kCodeSeconds = 600;
// The standing review code must have at least this many letters and digits to count.
inline constexpr std::size_t kReviewCodeMin = 16;
// The pairing page of the phone address, which reads the address and the code from its fragment.
inline constexpr std::string_view kPairPage = "https://wendle.app/p";

// Bytes from the operating system's secure random source.
std::string random_bytes(std::size_t count);

// URL-safe base64 (no padding) of the SHA-256 of the code with surrounding white space removed,
// in upper case. A dash is kept: codes are hashed without theirs.
std::string hash(std::string_view code);
// The same for a device token, whose case is kept.
std::string hash_token(std::string_view token);

struct Pairing {
  std::string code;  // "ABCD-EFGH"
  std::int64_t expires_at = 0;
};

// Makes a fresh code and stores its hash with its expiry (600 seconds from now) and whether the
// phone paired with it may set up Face ID. Older codes stay redeemable until they expire.
Pairing start_pairing(Db& db, bool face_id);
// The same with the random bytes drawn from `random` (a count in, that many bytes out); tests
// script the bytes.
Pairing start_pairing(Db& db, bool face_id, const std::function<std::string(std::size_t)>& random);

// The pairing link for a phone address and a shown code; none when the address is blank.
std::optional<std::string> pair_url(std::string_view public_url, std::string_view code);

struct Redeemed {
  Device device;
  Secret token;  // given to the phone once; only its hash is stored
};

// Redeems a code a phone sent, naming the new device (trimmed, "A phone" when blank, at most 60
// characters). Fails with "that pairing code is unknown, used or expired". Reads the standing
// review code from TOLVET_REVIEW_CODE.
Redeemed redeem(Db& db, std::string_view code, std::string_view name);
// `redeem` with the review code given. A review code counts only when it has at least 16 letters
// and digits; it matches a code with the same letters and digits (ASCII case ignored), is never
// used up, opens no Face ID window, and every use is logged.
Redeemed redeem_with(Db& db, std::string_view code, std::string_view name, const std::optional<Secret>& review);

// The living device of a token, stamping its last sign-in; none when the token matches none.
std::optional<Device> check(Db& db, std::string_view token);

}  // namespace tolvet::phone
