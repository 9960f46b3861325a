#pragma once

// A tiny CBOR writer for building WebAuthn inputs in tests (definite lengths only).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tolvet::testing::cbor {

inline std::string head(unsigned major, std::uint64_t v) {
  std::string out;
  const auto put = [&](unsigned info, int bytes) {
    out += static_cast<char>((major << 5) | info);
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  if (v < 24) {
    put(static_cast<unsigned>(v), 0);
  } else if (v <= 0xFF) {
    put(24, 1);
  } else if (v <= 0xFFFF) {
    put(25, 2);
  } else if (v <= 0xFFFFFFFF) {
    put(26, 4);
  } else {
    put(27, 8);
  }
  return out;
}

inline std::string uint(std::uint64_t v) { return head(0, v); }
// The integer -1 - n.
inline std::string neg(std::uint64_t n) { return head(1, n); }
inline std::string bytes(std::string_view b) { return head(2, b.size()) + std::string(b); }
inline std::string text(std::string_view t) { return head(3, t.size()) + std::string(t); }
inline std::string array(std::initializer_list<std::string> items) {
  std::string out = head(4, items.size());
  for (const auto& i : items) out += i;
  return out;
}
inline std::string map(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::string out = head(5, pairs.size());
  for (const auto& [k, v] : pairs) out += k + v;
  return out;
}

// A COSE EC2 key for a 65-byte uncompressed P-256 point.
inline std::string cose_key(std::string_view point, std::uint64_t alg_neg = 6) {
  return map({{uint(1), uint(2)},
              {uint(3), neg(alg_neg)},
              {neg(0), uint(1)},
              {neg(1), bytes(point.substr(1, 32))},
              {neg(2), bytes(point.substr(33, 32))}});
}

}  // namespace tolvet::testing::cbor
