#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Daily market prices of the village's goods: computed, never stored, from a good's base price,
// its name and the day number alone, so every computer shows the same price all day.
namespace tolvet::prices {

struct MarketGood {
  std::string_view id;
  std::string_view label;
  double base;  // coins
};

// The goods of the market, in the order it lists them.
inline constexpr std::array<MarketGood, 15> MARKET{{
    {"hay", "hay", 5.0},
    {"lumber", "logs", 5.0},
    {"stone", "stone", 5.0},
    {"wheat", "wheat", 5.0},
    {"flax", "flax", 6.0},
    {"seed_grain", "seeds", 8.0},
    {"plank", "planks", 3.0},
    {"cut_stone", "cut stone", 12.0},
    {"flour", "flour", 12.0},
    {"rope", "rope", 24.0},
    {"egg", "eggs", 6.0},
    {"feather", "feathers", 4.0},
    {"wool", "wool", 7.0},
    {"cloth", "cloth", 17.0},
    {"bread", "bread", 11.0},
}};

// The base price of a good (exact, case-sensitive name), or nothing for a good not on the market.
std::optional<double> base(std::string_view good);

// A deterministic value in [-1, 1) for (good, stream, index): 64-bit FNV-1a over
// good ":" stream ":" index (8 bytes, little-endian), one SplitMix64 step, top 53 bits.
double noise(std::string_view good, std::string_view stream, std::int64_t index);

// The price of a good on a day (whole days since 1970-01-01 UTC), to hundredths; nothing for a
// good not on the market.
std::optional<double> price(std::string_view good, std::int64_t day);

// Today's day number from the system clock (UTC, whatever the local zone); 0 before the epoch.
std::int64_t today();

}  // namespace tolvet::prices
