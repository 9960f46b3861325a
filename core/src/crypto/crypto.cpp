/*
 * Wraps OpenSSL's P-256 and SHA-256 calls in functions that take and return plain byte strings. A
 * public point goes through p256_point, which brings it to the 65-byte form, and a secret scalar
 * goes through scalar_bn, which checks its range; make_key then builds the EVP key used for
 * agreement, signing or verification. Bad input and failed OpenSSL calls in the P-256 functions
 * come back as an empty optional or false, never as an exception carrying OpenSSL's reason. Each
 * call makes its own OpenSSL objects, so no call depends on an earlier one.
 */
#include "crypto/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

namespace tolvet::crypto {

namespace {

// The free function is part of the type, so a handle stores no function pointer and every early
// return below releases what was made so far. Bn uses BN_clear_free, which overwrites the number
// before freeing it, because it may hold a secret scalar.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

const unsigned char* u8(std::string_view v) {
  return reinterpret_cast<const unsigned char*>(v.data());
}

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// Writes 0x04, then X and Y at 32 bytes each: 1 + 32 + 32 = 65.
std::string point_octets(const EC_GROUP* group, const EC_POINT* point) {
  std::string out(65, '\0');
  const std::size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                           reinterpret_cast<unsigned char*>(out.data()),
                                           out.size(), nullptr);
  // The point at infinity encodes as a single byte, so it ends here too. Callers read the empty
  // string as failure.
  if (n != 65) return {};
  return out;
}

// The scalar as a number when it lies in [1, n-1].
Bn scalar_bn(const EC_GROUP* group, std::string_view scalar) {
  if (scalar.size() != 32) return nullptr;
  Bn d(BN_secure_new());
  if (!d || BN_bin2bn(u8(scalar), 32, d.get()) == nullptr) return nullptr;
  // Zero would give the point at infinity, and a scalar of n or more would repeat a smaller one: n
  // + 1 acts as 1.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return nullptr;
  return d;
}

// An EVP key on P-256 from its uncompressed point and, when given, its secret scalar.
Pkey make_key(std::string_view point, const BIGNUM* secret) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  if (secret != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret) != 1) {
    return nullptr;
  }
  // The builder keeps only a reference to the secret number until this call copies it out, so
  // `secret` must stay alive up to here.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  // The selection must match what was pushed: a peer's or verifier's key has no private part to
  // import.
  const int selection = secret != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
  return Pkey(key);
}

// The key pair of a scalar, none when the scalar is out of range.
Pkey key_pair(std::string_view scalar) {
  Group group = p256();
  Bn d = group ? scalar_bn(group.get(), scalar) : nullptr;
  if (!d) return nullptr;
  // The public half is worked out from the scalar and not taken from the caller, so the two halves
  // of the pair can't disagree.
  auto point = p256_public(scalar);
  if (!point) return nullptr;
  return make_key(*point, d.get());
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out = base64url_encode(bytes);
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // One byte encodes to 2 characters and gets (4 - 2) % 4 = 2 signs; three bytes encode to 4
  // characters, where the outer % 4 turns 4 into 0.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two signs are counted. A third stays in the body, where the strict decoder refuses it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string body(text.substr(0, text.size() - pad));
  for (char& c : body) {
    if (c == '-' || c == '_') return std::nullopt;  // URL-safe letters are not standard
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // The padding must be exactly what the body's length asks for ("=" elsewhere fails below).
  if ((body.size() + pad) % 4 != 0 || (pad > 0 && body.size() % 4 == 0)) return std::nullopt;
  return base64url_decode(body);
}

bool equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // The empty case is answered first because an empty view may hold a null pointer.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &n,
             EVP_sha256(), nullptr);
  return out;
}

std::optional<std::string> p256_point(std::string_view sec1) {
  // The size is tested before the first byte is read, so empty input never gets indexed.
  const bool uncompressed = sec1.size() == 65 && sec1[0] == 0x04;
  const bool compressed = sec1.size() == 33 && (sec1[0] == 0x02 || sec1[0] == 0x03);
  if (!uncompressed && !compressed) return std::nullopt;
  Group group = p256();
  if (!group) return std::nullopt;
  Point point(EC_POINT_new(group.get()));
  // oct2point refuses coordinates off the curve and X values with no square root.
  if (!point || EC_POINT_oct2point(group.get(), point.get(), u8(sec1), sec1.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(group.get(), point.get()) ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string out = point_octets(group.get(), point.get());
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> p256_public(std::string_view scalar) {
  Group group = p256();
  if (!group) return std::nullopt;
  Bn d = scalar_bn(group.get(), scalar);
  BnCtx ctx(BN_CTX_secure_new());
  Point point(EC_POINT_new(group.get()));
  // With the last point and number null, EC_POINT_mul gives d times the curve's generator. A
  // scalar out of range shows up here as a null d.
  if (!d || !ctx || !point ||
      EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    return std::nullopt;
  }
  std::string out = point_octets(group.get(), point.get());
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Wiped> p256_ecdh(std::string_view scalar, std::string_view point) {
  // The peer's point is checked to be on the curve before the secret scalar meets it, since
  // results from a point off the curve can reveal parts of the scalar.
  auto peer_point = p256_point(point);
  Pkey own = key_pair(scalar);
  if (!peer_point || !own) return std::nullopt;
  Pkey peer = make_key(*peer_point, nullptr);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  Wiped shared(32);
  // Goes in as the room available and comes back as the length written.
  std::size_t n = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != 32) return std::nullopt;
  return shared;
}

std::optional<std::string> p256_sign(std::string_view scalar, std::string_view message) {
  Pkey key = key_pair(scalar);
  MdCtx md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return std::nullopt;
  }
  std::size_t n = 0;
  // With a null buffer this only asks for the largest DER size; the second call signs.
  if (EVP_DigestSign(md.get(), nullptr, &n, u8(message), message.size()) != 1) return std::nullopt;
  std::string der(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &n, u8(message),
                     message.size()) != 1) {
    return std::nullopt;
  }
  // DER integers vary in length, so the signature may be shorter than the size first reported.
  der.resize(n);
  const unsigned char* p = u8(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return std::nullopt;
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Each number is padded on the left with zeros, so an r that fits in 31 bytes still fills 32 and
  // s starts at byte 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return std::nullopt;
  }
  return raw;
}

std::optional<std::string> ecdsa_low_s(std::string_view der) {
  if (der.empty()) return std::nullopt;
  const unsigned char* p = u8(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves `p` past what it read, so any bytes after the signature are caught here.
  if (!sig || p != u8(der) + der.size()) return std::nullopt;
  // Only the one DER form of the pair is accepted: it must encode back to the same bytes.
  unsigned char* again = nullptr;
  const int again_len = i2d_ECDSA_SIG(sig.get(), &again);
  const bool canonical = again_len == static_cast<int>(der.size()) &&
                         std::string_view(reinterpret_cast<char*>(again), again_len) == der;
  // Freed before the check so that both outcomes release it; a failed encoding leaves null, which
  // is fine to free.
  OPENSSL_free(again);
  if (!canonical) return std::nullopt;

  Group group = p256();
  if (!group) return std::nullopt;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // n is odd, so the shift gives (n - 1) / 2, the largest s that counts as low. With n = 13 the
  // half is 6: s = 9 becomes 4, and s = 6 stays.
  Bn half(BN_dup(order));
  if (!half || BN_rshift1(half.get(), half.get()) != 1) return std::nullopt;
  if (BN_cmp(s, half.get()) > 0) {
    // r is copied because ECDSA_SIG_set0 frees the old pair. It owns the new numbers only when it
    // succeeds, so they are released from their handles after that and not before.
    Bn r(BN_dup(ECDSA_SIG_get0_r(sig.get())));
    Bn low(BN_new());
    if (!r || !low || BN_sub(low.get(), order, s) != 1) return std::nullopt;
    if (ECDSA_SIG_set0(sig.get(), r.get(), low.get()) != 1) return std::nullopt;
    r.release();
    low.release();
  }
  unsigned char* out = nullptr;
  const int out_len = i2d_ECDSA_SIG(sig.get(), &out);
  if (out_len <= 0) return std::nullopt;
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(out_len));
  OPENSSL_free(out);
  return result;
}

bool p256_verify(std::string_view point, std::string_view message, std::string_view der) {
  auto full = p256_point(point);
  if (!full) return false;
  Pkey key = make_key(*full, nullptr);
  MdCtx md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  // A mismatch gives 0 and an error may give a negative number, so only 1 counts. Either s of a
  // pair passes here; lowering it is the caller's step.
  return EVP_DigestVerify(md.get(), u8(der), der.size(), u8(message), message.size()) == 1;
}

}  // namespace tolvet::crypto
