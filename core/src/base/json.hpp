#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet {

// Request answers and the snapshot: objects keep their members sorted by name.
using Json = nlohmann::json;
// Records written straight to text (events, stored records): members in declaration order.
using OJson = nlohmann::ordered_json;

namespace json {

// Compact text, invalid UTF-8 replaced rather than thrown on.
std::string dump(const Json& v);
std::string dump(const OJson& v);

// The parsers below are the ones every caller of outside text uses (the page command and the
// bridge among them). Numbers follow JSON's own reading: "-0" is the floating-point -0.0, not 0,
// and a number beyond the range of a double (1e400) is refused like any text that is no JSON, as is
// text whose arrays and objects nest more than 128 levels deep.

// Arrays and objects nest this deep and no deeper in text these parsers read. Copying, comparing
// and writing out a value recurse once per level, so text nested without bound (outside input)
// would exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses text; nullopt when it is not JSON.
std::optional<Json> try_parse(std::string_view text);

// Parses text or throws tolvet::Error("that isn't JSON", {parser message}).
Json parse(std::string_view text);

// Optional members written as null when absent, in either JSON kind.
template <typename J = Json, typename T>
J opt(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace json
}  // namespace tolvet
