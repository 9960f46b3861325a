#pragma once

// Reading the token counts that the coding-agent programs report.

#include "base/json.hpp"

#include <cstdint>
#include <optional>

namespace tolvet::claude_code {

// The member `name` of `object` when it is a whole number of at least zero; nothing otherwise
// (missing member, negative, fractional, text, or `object` not an object).
std::optional<std::uint64_t> whole_count(const Json& object, const char* name);

}  // namespace tolvet::claude_code
