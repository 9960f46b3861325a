/*
 * Reads a whole, non-negative number from a JSON object, accepting it whether the parser stored it
 * as an unsigned or a signed integer.
 */
#include "cli/counts.hpp"

namespace tolvet::claude_code {

std::optional<std::uint64_t> whole_count(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace tolvet::claude_code
