#pragma once

// Attachments in model turns: their text appended to the human's message, and the pictures and
// scans the message names turned into image blocks for models that can see them.

#include "store/block.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet {

class Tolvet;

namespace chats {

// The most characters of one file's text (or recognised text) that go into a message.
inline constexpr std::size_t kMostTextChars = 40000;
// The largest scanned PDF sent to a model as a document.
inline constexpr std::int64_t kMostPdfBytes = 18874368;

// The message text followed by one bracketed block per attachment, in the order of `ids`. Refuses
// the whole message with "no attachment #{}" for an unknown id and "{} belongs to another chat"
// for a file of any chat but the agent's current one.
std::string with_attachments(const Tolvet& t, std::int64_t agent_id, const std::string& text,
                             const std::vector<std::int64_t>& ids);

// The image blocks of the pictures and scans that "(attachment #N)" markers in `text` name, in the
// order of the markers; attachments of other chats, unknown ids and other kinds give none. Never
// fails.
std::vector<Block> picture_blocks(const Tolvet& t, std::int64_t agent_id, const std::string& text);

// The numbers the "(attachment #" markers of a text name, in order: the text after a marker up to
// its ")" (or the next marker, or the end) read as a signed decimal number; others are skipped.
std::vector<std::int64_t> marked_ids(std::string_view text);

// The first `most` characters (Unicode scalar values) of a UTF-8 text, and whether more followed.
std::pair<std::string_view, bool> cut_chars(std::string_view text, std::size_t most);

}  // namespace chats
}  // namespace tolvet
