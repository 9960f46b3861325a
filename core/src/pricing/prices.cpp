#include "pricing/prices.hpp"

#include "base/clock.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

namespace tolvet::prices {

namespace {

constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

// Scale of the slow eased part and of the daily jitter, as fractions of the base price.
constexpr double kDrift = 0.09;
constexpr double kJitter = 0.03;

constexpr std::uint64_t fnv_byte(std::uint64_t h, unsigned char byte) { return (h ^ byte) * kFnvPrime; }

constexpr std::uint64_t fnv_text(std::uint64_t h, std::string_view text) {
  for (char c : text) h = fnv_byte(h, static_cast<unsigned char>(c));
  return h;
}

constexpr std::uint64_t splitmix64(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::optional<double> base(std::string_view good) {
  for (const auto& row : MARKET)
    if (row.id == good) return row.base;
  return std::nullopt;
}

double noise(std::string_view good, std::string_view stream, std::int64_t index) {
  std::uint64_t h = fnv_text(kFnvOffset, good);
  h = fnv_byte(h, ':');
  h = fnv_text(h, stream);
  h = fnv_byte(h, ':');
  const auto bits = static_cast<std::uint64_t>(index);  // two's complement
  for (int i = 0; i < 8; ++i) h = fnv_byte(h, static_cast<unsigned char>(bits >> (8 * i)));
  const double u = static_cast<double>(splitmix64(h) >> 11) / 9007199254740992.0;  // 2^53
  return 2.0 * u - 1.0;
}

std::optional<double> price(std::string_view good, std::int64_t day) {
  const auto b = base(good);
  if (!b) return std::nullopt;
  const std::int64_t knot = day >> 2;  // arithmetic: rounds down for negative days too
  const double t = static_cast<double>(day & 3) / 4.0;
  const double a = noise(good, "knot", knot);
  const double next = noise(good, "knot", knot + 1);
  const double w = (1.0 - std::cos(t * std::numbers::pi)) / 2.0;
  const double s = a + w * (next - a);
  const double j = noise(good, "day", day);
  double factor = s * kDrift + 1.0;
  factor = j * kJitter + factor;
  return std::round(*b * factor * 100.0) / 100.0;
}

std::int64_t today() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
  if (secs < 0) return 0;
  return secs / 86400;
}

}  // namespace tolvet::prices
