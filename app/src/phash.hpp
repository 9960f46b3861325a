#pragma once

// The hash of the stored asset table, shared by the generator that builds the table and the lookup
// that reads it: a seeded FNV-1a with a final mix.

#include <cstdint>
#include <string_view>

namespace tolvet::app {

constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace tolvet::app
