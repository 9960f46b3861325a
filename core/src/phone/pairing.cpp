/*
 * Issues pairing codes and exchanges them for device tokens. Starting a pairing stores the hash of
 * eight random symbols; redeeming reduces the typed code to the same form, takes the stored entry
 * by its hash and adds a device under the hash of a new token. Later sign-ins find the device by
 * hashing the token they present. Storing and looking up must therefore normalise and hash alike,
 * or nothing would match.
 */
#include "phone/pairing.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"

#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>

namespace tolvet::phone {

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the ASCII letters and digits of a typed code.
std::string letters_and_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (ascii_alnum(c)) out += c;
  return out;
}

std::string sha_b64(std::string_view text) { return crypto::base64url_encode(crypto::sha256(text)); }

// The first `n` characters (code points) of UTF-8 text; bytes that are not UTF-8 count one each.
std::string first_chars(std::string_view text, std::size_t n) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // UnicodeString indexes UTF-16 units, while the limit counts code points. moveIndex32 converts
  // one to the other, so a character made of two units, such as an emoji, is not split.
  if (u.countChar32() <= static_cast<int32_t>(n)) return std::string(text);
  icu::UnicodeString cut = u.tempSubString(0, u.moveIndex32(0, static_cast<int32_t>(n)));
  std::string out;
  cut.toUTF8String(out);
  return out;
}

}  // namespace

std::string random_bytes(std::size_t count) { return crypto::random_bytes(count); }

std::string hash(std::string_view code) {
  std::string upper(text::trim(code));
  for (char& c : upper) c = ascii_upper(c);
  return sha_b64(upper);
}

std::string hash_token(std::string_view token) { return sha_b64(text::trim(token)); }

Pairing start_pairing(Db& db, bool face_id) { return start_pairing(db, face_id, random_bytes); }

Pairing start_pairing(Db& db, bool face_id, const std::function<std::string(std::size_t)>& random) {
  // Bytes of 248 and above are drawn again, so each of the 31 symbols is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kCodeAlphabet.size();
  std::string symbols;
  while (symbols.size() < 8) {
    for (unsigned char b : random(8)) {
      // With 31 symbols the limit is 256 - 8 = 248. Byte 200 gives 200 % 31 = 14, the symbol "R";
      // byte 250 is skipped, and the outer loop draws again if symbols are still lacking.
      if (b >= kLimit || symbols.size() == 8) continue;
      symbols += kCodeAlphabet[b % kCodeAlphabet.size()];
    }
  }
  Pairing p;
  p.code = symbols.substr(0, 4) + "-" + symbols.substr(4);
  p.expires_at = db::unix_now() + kCodeSeconds;
  // Hashed without the dash, because redeeming strips it from the typed code before hashing.
  db.pair_code_add(hash(symbols), p.expires_at, face_id);
  return p;
}

std::optional<std::string> pair_url(std::string_view public_url, std::string_view code) {
  std::string_view address = text::trim(public_url);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.empty()) return std::nullopt;
  std::string bare;
  for (char c : code)
    if (c != '-') bare += c;
  // Browsers do not send the fragment with the page request, so the code stays out of it.
  // "ABCD-EFGH" is carried as "ABCDEFGH".
  return std::string(kPairPage) + "#u=" + std::string(address) + "&pair=" + bare;
}

Redeemed redeem(Db& db, std::string_view code, std::string_view name) {
  std::optional<Secret> review;
  if (const char* v = std::getenv("TOLVET_REVIEW_CODE")) review = Secret(v);
  return redeem_with(db, code, name, review);
}

Redeemed redeem_with(Db& db, std::string_view code, std::string_view name, const std::optional<Secret>& review) {
  const std::string cleaned = letters_and_digits(code);
  bool face_id = false;
  bool by_review = false;
  if (review) {
    const Secret standing(letters_and_digits(review->expose()));
    // The equal-length test keeps the index into `cleaned` in range below. A standing code that is
    // too short is passed over, and the typed code is then tried as an ordinary one.
    if (standing.size() >= kReviewCodeMin && standing.size() == cleaned.size()) {
      // Every symbol is looked at, whatever the first difference.
      unsigned diff = 0;
      for (std::size_t i = 0; i < standing.size(); ++i)
        diff |= static_cast<unsigned char>(ascii_upper(standing.expose()[i]) ^ ascii_upper(cleaned[i]));
      by_review = diff == 0;
    }
  }
  if (by_review) {
    std::fprintf(stderr, "[bridge] a phone paired with the review code\n");
  } else {
    // The hash ignores ASCII case and `cleaned` has no separators, so "abcd efgh" finds the code
    // shown as "ABCD-EFGH".
    auto taken = db.pair_code_take(hash(cleaned));
    if (!taken) throw Error("that pairing code is unknown, used or expired");
    face_id = *taken;
  }

  // The 32 random bytes become 43 characters of text. The database gets only their hash, so the
  // returned value is the one chance to hand the token over.
  Secret token(crypto::base64url_encode(random_bytes(32)));
  std::string device_name(text::trim(name));
  if (device_name.empty()) device_name = "A phone";
  // Cut after trimming and the blank check, so surrounding white space does not use up the 60
  // characters.
  device_name = first_chars(device_name, 60);
  Device device = db.device_add(device_name, hash_token(token.expose()), face_id);
  return {std::move(device), std::move(token)};
}

std::optional<Device> check(Db& db, std::string_view token) { return db.device_by_token(hash_token(token)); }

}  // namespace tolvet::phone
