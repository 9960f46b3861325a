/*
 * Finds goods and crops in the constant tables by exact, case-sensitive name.
 */
#include "store/village_tables.hpp"

namespace tolvet::village {

std::optional<std::string_view> good_label(std::string_view name) {
  for (const auto& g : GOODS)
    if (g.name == name) return g.label;
  return std::nullopt;
}

// The pointer stays valid for the whole run.
const Crop* find_crop(std::string_view id) {
  for (const auto& c : CROPS)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace tolvet::village
