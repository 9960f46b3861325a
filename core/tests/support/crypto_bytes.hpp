#pragma once

// Helpers for the crypto tests: hex text, DER forms of raw ECDSA signatures, and the text of
// the error a call throws.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base/error.hpp"
#include "error_of.hpp"

#include <string>
#include <string_view>

namespace tolvet::testing {

inline std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// DER of a raw P-256 r || s signature; with `flip_s`, s is replaced by n - s (the other member
// of the pair, which verifies just the same).
inline std::string der_signature(std::string_view raw, bool flip_s = false) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(p, 32, nullptr);
  BIGNUM* s = BN_bin2bn(p + 32, 32, nullptr);
  if (flip_s) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BN_sub(s, EC_GROUP_get0_order(g), s);
    EC_GROUP_free(g);
  }
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* out = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace tolvet::testing
