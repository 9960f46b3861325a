#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

// Messages of the typed JSON readers, in one wording for every record.
namespace tolvet::decode {

// "invalid type: {describe(v)}, expected {expected}"
Error invalid_type(const Json& v, std::string_view expected);
// "unknown variant `{name}`, expected one of `a`, `b`"
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants);
// "missing field `{name}`" and "duplicate field `{name}`"
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);

}  // namespace tolvet::decode
