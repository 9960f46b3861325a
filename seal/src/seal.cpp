#include "seal.hpp"

#include <cstdint>

namespace tolvet::seal {

namespace {

constexpr std::string_view kInfo = "wendle-seal-v1";
constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kHeader = 1 + 32 + 12;
constexpr std::size_t kOverhead = kHeader + 16;
constexpr std::size_t kMaxInput = std::size_t{1} << 36;
constexpr std::size_t kMaxKeyText = 200;

// Any fixed scalar serves to probe a point: a low-order point gives zero with every scalar.
constexpr unsigned char kProbe[32] = {
    0x77, 0x65, 0x6e, 0x64, 0x6c, 0x65, 0x2d, 0x70, 0x72, 0x6f, 0x62, 0x65, 0x2d, 0x73, 0x63, 0x61,
    0x6c, 0x61, 0x72, 0x2d, 0x66, 0x6f, 0x72, 0x2d, 0x78, 0x32, 0x35, 0x35, 0x31, 0x39, 0x21, 0x21};

std::optional<std::string> decode(std::string_view text) {
  return base64url_decode(trim_space(text));
}

std::string_view view_of(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

std::string Cipher::seal(std::string_view nonce, std::string_view aad,
                         std::string_view plaintext) const {
  auto out = gcm_seal(key_.view(), nonce, aad, plaintext);
  if (!out) throw Error("couldn't seal");
  return std::move(*out);
}

std::optional<std::string> Cipher::open(std::string_view nonce, std::string_view aad,
                                        std::string_view sealed) const {
  return gcm_open(key_.view(), nonce, aad, sealed);
}

Cipher derive(std::string_view private_key, std::string_view peer, std::string_view first,
              std::string_view second) {
  auto shared = x25519(private_key, peer);
  if (!shared) throw Error("not a usable key");
  std::string salt;
  salt.reserve(first.size() + second.size());
  salt.append(first).append(second);
  const Wiped prk = hkdf_extract(salt, shared->view());
  auto key = hkdf_expand(prk.view(), kInfo, 32);
  if (!key) throw Error("key derivation failed");
  return Cipher(std::move(*key));
}

Key::Key(Wiped scalar) : scalar_(std::move(scalar)), public_raw_(x25519_public(scalar_.view())) {}

Key Key::generate() {
  Wiped scalar(32);
  random_fill(scalar.data(), scalar.size());
  return Key(std::move(scalar));
}

std::string Key::public_key() const { return base64url_encode(public_raw_); }

std::string Key::open(std::string_view box, std::string_view aad) const {
  const auto bytes = decode(box);
  if (!bytes || bytes->size() < kOverhead || static_cast<unsigned char>((*bytes)[0]) != kVersion) {
    throw Error("not a sealed box");
  }
  const std::string_view all(*bytes);
  const std::string_view ephemeral = all.substr(1, 32);
  const std::string_view nonce = all.substr(33, 12);
  const std::string_view sealed = all.substr(kHeader);
  const Cipher cipher = derive(scalar_.view(), ephemeral, ephemeral, public_raw_);
  auto plain = cipher.open(nonce, aad, sealed);
  if (!plain) throw Error("the box doesn't open with this key");
  return std::move(*plain);
}

bool valid_public(std::string_view text) {
  if (text.size() > kMaxKeyText) return false;
  const auto raw = decode(text);
  if (!raw || raw->size() != 32) return false;
  return x25519(view_of(kProbe, sizeof kProbe), *raw).has_value();
}

std::string seal(std::string_view recipient, std::string_view plaintext, std::string_view aad) {
  if (!valid_public(recipient)) throw Error("not a public key");
  const std::string peer = *decode(recipient);
  Wiped ephemeral(32);
  random_fill(ephemeral.data(), ephemeral.size());
  const std::string ephemeral_public = x25519_public(ephemeral.view());
  const Cipher cipher = derive(ephemeral.view(), peer, ephemeral_public, peer);
  ephemeral.wipe();
  const std::string nonce = random_bytes(12);
  if (plaintext.size() > kMaxInput || aad.size() > kMaxInput) throw Error("couldn't seal");
  std::string box;
  box.reserve(kOverhead + plaintext.size());
  box += static_cast<char>(kVersion);
  box += ephemeral_public;
  box += nonce;
  box += cipher.seal(nonce, aad, plaintext);
  return base64url_encode(box);
}

}  // namespace tolvet::seal
