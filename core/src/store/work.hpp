#pragma once

#include <string>
#include <string_view>

namespace tolvet::work {

// The duplicate test: 24 lowercase hex digits, the first 12 bytes of SHA-256 of the text after
// white space is collapsed to single spaces (and trimmed) and the text is lower-cased.
std::string fingerprint(std::string_view text);
// A library note's fingerprint, stored with it: the title's and the body's, joined by ":".
std::string note_fingerprint(std::string_view title, std::string_view body);

// Whether a message is more than courtesy: at least three words (after lower-casing and dropping
// everything but letters, digits and white space), one of which is not a courtesy word such as
// "thanks" or "ok".
bool is_meaningful_message(std::string_view text);

// The local time `hours` hours before now, as a timestamp in the offset of that earlier instant.
std::string ago(double hours);

}  // namespace tolvet::work
