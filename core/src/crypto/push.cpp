#include "crypto/push.hpp"
#include "files/stream.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "settings/vault.hpp"
#include "crypto/web_origin.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <memory>

namespace tolvet::push {

namespace {

constexpr std::string_view kJwtHeader = R"({"typ":"JWT","alg":"ES256"})";

// The key file holds 43 characters and some white space; more than this is not a key.
constexpr std::size_t kKeyFileLimit = 4096;

// The file's text, at most one byte over the limit; none when it cannot be read.
std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  platform::InFile in(path);
  if (!in) return std::nullopt;
  std::string text(kKeyFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The audience of a VAPID token: the endpoint's origin.
std::string audience(std::string_view endpoint) {
  const web::Origin origin = web::origin_of(endpoint);
  if (origin.host.empty()) throw Error("endpoint has no host");
  return origin.text;
}

std::string json_string(std::string_view s) { return json::dump(Json(std::string(s))); }

}  // namespace

Vapid::Vapid(crypto::Wiped scalar, std::string public_point)
    : scalar_(std::move(scalar)), public_point_(std::move(public_point)) {}

Vapid Vapid::load_or_create(const std::filesystem::path& path) {
  if (auto text = read_key_file(path)) {
    crypto::Wiped file(std::move(*text));
    if (file.size() > kKeyFileLimit) {
      throw Error("reading the push key", {"the key file is too large"});
    }
    auto decoded = crypto::base64url_decode(crypto::trim_space(file.view()));
    if (!decoded) {
      throw Error("reading the push key", {"the key isn't URL-safe base64 without padding"});
    }
    crypto::Wiped scalar(std::move(*decoded));
    auto point = crypto::p256_public(scalar.view());
    if (!point) throw Error("reading the push key", {"the key isn't a P-256 secret key"});
    return Vapid(std::move(scalar), std::move(*point));
  }
  crypto::Wiped scalar(32);
  crypto::random_fill(scalar.data(), scalar.size());
  auto point = crypto::p256_public(scalar.view());
  if (!point) throw Error("bad random key");
  crypto::Wiped text(crypto::base64url_encode(scalar.view()));
  // Created owner-only from the start, and in place only once wholly written.
  vault::write_private(path, text.view());
  return Vapid(std::move(scalar), std::move(*point));
}

std::string Vapid::public_key() const { return crypto::base64url_encode(public_point_); }

std::string Vapid::authorization(std::string_view endpoint, std::string_view subject,
                                 std::int64_t now) const {
  const std::string aud = audience(endpoint);
  const std::string claims = "{\"aud\":" + json_string(aud) +
                             ",\"exp\":" + std::to_string(now + kTokenSeconds) +
                             ",\"sub\":" + json_string(subject) + "}";
  const std::string input =
      crypto::base64url_encode(kJwtHeader) + "." + crypto::base64url_encode(claims);
  auto signature = crypto::p256_sign(scalar_.view(), input);
  // The scalar was checked when the key was loaded; signing cannot fail short of a broken library.
  if (!signature) throw std::logic_error("signature operation failed");
  return "vapid t=" + input + "." + crypto::base64url_encode(*signature) + ", k=" + public_key();
}

std::string Vapid::authorization(std::string_view endpoint, std::string_view subject) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       clock::now().time_since_epoch())
                       .count();
  return authorization(endpoint, subject, static_cast<std::int64_t>(now));
}

std::uint32_t record_size(std::size_t payload_size) {
  // The one record holds the payload, the 0x02 delimiter and the 16-byte tag.
  if (payload_size > 0xFFFFFFFFu - 18) throw Error("the message is too large to push");
  return std::max<std::uint32_t>(kRecordSize, static_cast<std::uint32_t>(payload_size + 18));
}

std::string encrypt(std::string_view payload, std::string_view p256dh, std::string_view auth) {
  crypto::Wiped onetime(32);
  std::optional<std::string> onetime_public;
  // A random 32-byte string is a valid scalar except with negligible odds; draw again then.
  for (int tries = 0; tries < 8 && !onetime_public; ++tries) {
    crypto::random_fill(onetime.data(), onetime.size());
    onetime_public = crypto::p256_public(onetime.view());
  }
  if (!onetime_public) throw Error("bad random key");
  std::string salt(16, '\0');
  crypto::random_fill(reinterpret_cast<unsigned char*>(salt.data()), salt.size());
  return encrypt_with_keys(payload, p256dh, auth, onetime.view(), salt);
}

std::string encrypt_with_keys(std::string_view payload, std::string_view p256dh, std::string_view auth,
                              std::string_view onetime_secret, std::string_view salt) {
  if (!crypto::p256_point(p256dh)) throw Error("bad p256dh key");
  auto sender_public = crypto::p256_public(onetime_secret);
  if (!sender_public) throw Error("bad random key");
  if (salt.size() != 16) throw Error("the salt must be 16 bytes");
  auto shared = crypto::p256_ecdh(onetime_secret, p256dh);
  if (!shared) throw Error("bad p256dh key");

  std::string key_info("WebPush: info\0", 14);
  key_info.append(p256dh).append(*sender_public);
  const crypto::Wiped auth_prk = crypto::hkdf_extract(auth, shared->view());
  shared->wipe();
  auto ikm = crypto::hkdf_expand(auth_prk.view(), key_info, 32);
  if (!ikm) throw Error("hkdf");
  const crypto::Wiped prk = crypto::hkdf_extract(salt, ikm->view());
  auto key = crypto::hkdf_expand(prk.view(), std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  auto nonce = crypto::hkdf_expand(prk.view(), std::string_view("Content-Encoding: nonce\0", 24), 12);
  if (!key || !nonce) throw Error("hkdf");

  std::string record(payload);
  record += '\x02';
  auto sealed = crypto::gcm_seal(key->view(), nonce->view(), {}, record);
  if (!sealed) throw Error("encryption failed");

  const std::uint32_t rs = record_size(payload.size());
  std::string body;
  body.reserve(86 + sealed->size());
  body.append(salt);
  body += static_cast<char>((rs >> 24) & 0xFF);
  body += static_cast<char>((rs >> 16) & 0xFF);
  body += static_cast<char>((rs >> 8) & 0xFF);
  body += static_cast<char>(rs & 0xFF);
  body += static_cast<char>(65);
  body += *sender_public;
  body += *sealed;
  return body;
}

}  // namespace tolvet::push
