#pragma once

#include "base/json.hpp"

#include <string>
#include <string_view>

// How refusal messages show the values they met.
namespace tolvet {

// "null", "boolean `true`", "integer `42`", "floating point `2.5`", "string \"a\\nb\"",
// "sequence" or "map".
std::string describe(const Json& value);

// The shortest digits that read back as `v`; plain decimal when the leading digit's power of ten is
// from -5 to 15 ("2.0", "0.00001"), otherwise "1e+16", "1.5e-7".
std::string format_number(double v);

// `text` between double quotes, with quotes, backslashes, tab, line feed, carriage return and NUL
// escaped, and invisible or combining characters written as \u{hex}.
std::string quote_string(std::string_view text);

}  // namespace tolvet
