#pragma once

// Unicode text helpers for what people read: trimming, a bound's size in words ("64 MiB"), a text
// with its acting characters escaped, and a long text cut in its middle.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvet::text {

// The text without Unicode white space (the White_Space property) at either end. Bytes that are
// not UTF-8 count as text.
std::string_view trim(std::string_view text);

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view text);

// A bound's size, exactly, in the largest binary unit that divides it: "2 GiB", "64 MiB", else
// "1000 bytes". (A free space as a person reads it, rounded: `disk::size_text`.)
std::string exact_size(std::uint64_t bytes);

// The text with every character that acts rather than shows written out as an escape: the C0
// controls and DEL as "\x1b", the C1 controls, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators (U+2028, U+2029) as "\u202e";
// a byte that is not UTF-8 as "\xff". What a file name or an agent's words put on a card then reads
// as written, and never hides, colours or turns around the rest of its line.
std::string visible(std::string_view text);

// The text cut to at most `n` characters (code points) by taking out its middle, where "…" stands:
// a path keeps the folder it starts in and the name it ends with. A text of at most `n` characters
// comes back unchanged.
std::string middle_cut(std::string_view text, std::size_t n);

}  // namespace tolvet::text
