#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvet::village {

// One good of the village with the plural label the interface shows for an amount of it.
struct Good {
  std::string_view name;
  std::string_view label;
};

// Every good, in display order.
inline constexpr std::array<Good, 17> GOODS{{
    {"hay", "hay"},
    {"lumber", "logs"},
    {"stone", "stone"},
    {"seed_grain", "seeds"},
    {"wheat", "wheat"},
    {"flax", "flax"},
    {"fish", "fish"},
    {"plank", "planks"},
    {"cut_stone", "cut stone"},
    {"flour", "flour"},
    {"rope", "rope"},
    {"egg", "eggs"},
    {"feather", "feathers"},
    {"wool", "wool"},
    {"cloth", "cloth"},
    {"bread", "bread"},
    {"smoked_fish", "smoked fish"},
}};

// The plural label of a good, or nothing for a name that is not a good.
std::optional<std::string_view> good_label(std::string_view name);

// A crop that can be planted: it ripens after `turns` turns (ten growth units each) and each
// planting yields `yield` of `good`.
struct Crop {
  std::string_view id;
  std::string_view name;
  std::string_view good;
  std::int64_t yield;
  std::int64_t turns;
};

inline constexpr std::array<Crop, 3> CROPS{{
    {"grain", "Wheat", "wheat", 2, 6},
    {"meadow", "Meadow grass", "hay", 3, 6},
    {"flax", "Flax", "flax", 2, 8},
}};

// The crop of that id, or nullptr.
const Crop* find_crop(std::string_view id);

}  // namespace tolvet::village
