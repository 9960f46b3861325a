#pragma once

// Reading the members of the JSON lines that the coding-agent programs print.

#include "base/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::claude_code {

// The member `name` of `object` when it is a whole number of at least zero; nothing otherwise
// (missing member, negative, fractional, text, or `object` not an object).
std::optional<std::uint64_t> whole_count(const Json& object, const char* name);

// The member `name` of `object` when it is a string; nothing otherwise.
std::optional<std::string> text_member(const Json& object, const char* name);

// Calls `each` with every line of `out` (split at line feeds, the last one without its own),
// trimmed and read as JSON, that is a JSON object; other lines are skipped.
void each_json_line(std::string_view out, const std::function<void(const Json&)>& each);

// The text with the ASCII capitals made small (for matching words in a program's messages).
std::string ascii_lower(std::string_view text);

}  // namespace tolvet::claude_code
