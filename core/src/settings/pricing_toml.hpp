#pragma once

#include "pricing/pricing.hpp"

#include <toml++/toml.h>

namespace tolvet {

// How the TOML reader names a value it did not expect, for its error texts: string "x",
// integer `5`, floating point `1.5`, boolean `true`, sequence, map or datetime `...`.
std::string toml_unexpected(const toml::node& node);

namespace pricing {

// Reads one price override: a table with the numbers `input` and `output` (other keys ignored),
// or an array of exactly two numbers. Integers count as numbers. Throws an Error in the TOML
// reader's words: "missing field `input`", "invalid type: ..., expected struct Price",
// "invalid length 3, expected struct Price with 2 elements".
Price price_from_toml(const toml::node& node);

// Reads the `prices` table of the settings: model id to price. A value that is not a table fails
// with "invalid type: ..., expected a map"; a bad entry fails with its own message and the key it
// stands under.
Prices prices_from_toml(const toml::node& node);

}  // namespace pricing
}  // namespace tolvet
