#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvet::model {

// Shortens a text to `n` characters (Unicode scalar values) followed by " …"; a text of at most
// `n` characters comes back unchanged.
std::string clip(std::string_view text, std::size_t n);

}  // namespace tolvet::model
