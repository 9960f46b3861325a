#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvet::text {

// The text without Unicode white space (the White_Space property) at either end. Bytes that are
// not UTF-8 count as text.
std::string_view trim(std::string_view text);

// A bound's size, exactly, in the largest binary unit that divides it: "2 GiB", "64 MiB", else
// "1000 bytes". (A free space as a person reads it, rounded: `disk::size_text`.)
std::string exact_size(std::uint64_t bytes);

}  // namespace tolvet::text
