#include "seal_kit.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tolvet::seal {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabet_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

const unsigned char* bytes_of(std::string_view v) {
  // OpenSSL wants a non-null pointer even for zero-length inputs.
  static const unsigned char empty = 0;
  return v.empty() ? &empty : reinterpret_cast<const unsigned char*>(v.data());
}

// One HKDF call in the given mode; `salt` and `info` are used only by the modes that take them.
bool hkdf(int mode, std::string_view key, std::string_view salt, std::string_view info,
          unsigned char* out, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(bytes_of(key)), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(bytes_of(salt)), salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(bytes_of(info)), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, length, params) == 1;
}

const EVP_CIPHER* gcm_cipher(std::size_t key_size) {
  if (key_size == 16) return EVP_aes_128_gcm();
  if (key_size == 32) return EVP_aes_256_gcm();
  return nullptr;
}

// EVP updates take an int length: long inputs go in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

bool gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, std::string_view in) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kPiece, in.size() - done);
    int written = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(in.data()) + done;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &written, src,
                                               static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &written, src,
                                               static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> gcm_start(bool encrypt, std::string_view key,
                                                          std::string_view nonce) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (cipher == nullptr || nonce.size() != 12) return nullptr;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, iv)
                         : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, iv);
  if (ok != 1) return nullptr;
  return ctx;
}

}  // namespace

namespace {

// Overwrites every byte the string holds, spare capacity and inline buffer included, and
// empties it. A moved-from short string keeps its old bytes in its inline buffer until then.
void cleanse(std::string& s) noexcept {
  s.resize(s.capacity());  // within capacity: no reallocation
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Wiped::Wiped(std::string&& bytes) noexcept : bytes_(std::move(bytes)) { cleanse(bytes); }

Wiped::Wiped(Wiped&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }

Wiped& Wiped::operator=(const Wiped& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

Wiped& Wiped::operator=(Wiped&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void Wiped::wipe() noexcept { cleanse(bytes_); }

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const int v = alphabet_value(static_cast<unsigned char>(ch));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits of the last character must be zero, so each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

void random_fill(unsigned char* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(out + done, static_cast<int>(n)) != 1) {
      std::fputs("the secure random source failed; stopping\n", stderr);
      std::abort();
    }
    done += n;
  }
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  random_fill(reinterpret_cast<unsigned char*>(out.data()), count);
  return out;
}

Wiped hkdf_extract(std::string_view salt, std::string_view ikm) {
  Wiped prk(32);
  if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk.data(), prk.size())) {
    // Extraction is one HMAC; it fails only when the library itself is broken.
    std::fputs("HKDF-SHA256 is unavailable in OpenSSL; stopping\n", stderr);
    std::abort();
  }
  return prk;
}

std::optional<Wiped> hkdf_expand(std::string_view prk, std::string_view info,
                                 std::size_t length) {
  if (length == 0 || length > 255 * 32) return std::nullopt;
  Wiped out(length);
  if (!hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out.data(), out.size())) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> gcm_seal(std::string_view key, std::string_view nonce,
                                    std::string_view aad, std::string_view plaintext) {
  auto ctx = gcm_start(true, key, nonce);
  if (!ctx) return std::nullopt;
  std::string out(plaintext.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!gcm_update(ctx.get(), true, nullptr, aad)) return std::nullopt;
  if (!gcm_update(ctx.get(), true, dst, plaintext)) return std::nullopt;
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &written) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce,
                                    std::string_view aad, std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  auto ctx = gcm_start(false, key, nonce);
  if (!ctx) return std::nullopt;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - 16);
  std::array<unsigned char, 16> tag{};
  std::copy_n(sealed.data() + ciphertext.size(), 16, reinterpret_cast<char*>(tag.data()));
  std::string out(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!gcm_update(ctx.get(), false, nullptr, aad)) return std::nullopt;
  if (!gcm_update(ctx.get(), false, dst, ciphertext)) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
    return std::nullopt;
  }
  int written = 0;
  // The final step compares the tags in constant time.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + ciphertext.size(), &written) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::optional<Wiped> x25519(std::string_view scalar, std::string_view point) {
  if (scalar.size() != 32 || point.size() != 32) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> own(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, bytes_of(scalar), scalar.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes_of(point), point.size()));
  if (!own || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return std::nullopt;
  }
  Wiped shared(32);
  std::size_t length = shared.size();
  // OpenSSL itself refuses an all-zero result; the check below keeps that promise explicit.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  static const unsigned char zeros[32] = {};
  if (CRYPTO_memcmp(shared.data(), zeros, 32) == 0) return std::nullopt;
  return shared;
}

std::string x25519_public(std::string_view scalar) {
  std::unique_ptr<EVP_PKEY, PkeyFree> own(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, bytes_of(scalar), scalar.size()));
  std::string out(32, '\0');
  std::size_t length = out.size();
  if (!own || EVP_PKEY_get_raw_public_key(own.get(), reinterpret_cast<unsigned char*>(out.data()),
                                          &length) != 1) {
    return {};
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  // Length of a white-space character at `i` (0 when there is none).
  const auto space_at = [&](std::size_t i) -> std::size_t {
    const auto b = [&](std::size_t k) {
      return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
    if (c == 0xE2 && b(i + 1) == 0x80 &&
        (b(i + 2) <= 0x8A || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF) &&
        b(i + 2) >= 0x80) {
      return 3;
    }
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
    return 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = space_at(start);
    if (n == 0) break;
    start += n;
  }
  text.remove_prefix(start);
  // From the end: step back over whole characters (1 to 3 bytes) that are white space.
  bool trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (space_at(text.size() - n) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace tolvet::seal
