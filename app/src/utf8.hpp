#pragma once

#include <string>
#include <string_view>

namespace tolvet::app {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view in);
// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view in);

}  // namespace tolvet::app
