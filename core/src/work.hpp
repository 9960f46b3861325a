#pragma once

#include <string>
#include <string_view>

namespace tolvet::work {

// The duplicate test: 24 lowercase hex digits, the first 12 bytes of SHA-256 of the text after
// white space is collapsed to single spaces (and trimmed) and the text is lower-cased.
std::string fingerprint(std::string_view text);

// The local time `hours` hours before now, as a timestamp in the offset of that earlier instant.
std::string ago(double hours);

}  // namespace tolvet::work
