#pragma once

#include <string_view>

namespace tolvet::text {

// The text without Unicode white space (the White_Space property) at either end. Bytes that are
// not UTF-8 count as text.
std::string_view trim(std::string_view text);

}  // namespace tolvet::text
