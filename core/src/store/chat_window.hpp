#pragma once

// What a chat shows of a long session: its newest messages within a bound, a long message by its
// head only, and the goods earned after them, read without the older rows.

#include "store/db.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvet::db {

// How a long message is shown: one whose stored text and blocks together pass `above` bytes is
// shown by the first `head` bytes of its text (of its blocks as stored when it has no text), cut
// back to a whole character, and counted in the window by those bytes alone.
struct Clip {
  std::int64_t above = 512 << 10;
  std::int64_t head = 32 << 10;
};

// The newest messages of a session in id order, and whether older ones were left out.
struct MessageWindow {
  std::vector<MessageRow> rows;
  // The rows shown by their head only (their `text`, with no blocks), by message id: the size in
  // bytes of the whole text their head was read from (no more than the head when only the blocks
  // were long).
  std::map<std::int64_t, std::int64_t> clipped;
  bool earlier = false;
};

// The newest messages of a session that fit in `most` messages and `most_bytes` bytes of stored
// text and blocks, a long message counted by its head (the newest one always), read newest first so
// that no older row is read once they are full.
MessageWindow newest_messages(Db& db, std::int64_t session_id, std::int64_t most, std::int64_t most_bytes,
                              Clip clip = {});

// Whether a message's items, as a chat event carries them the moment it is stored, are of one the
// chat will show clipped: an event then tells the page to read the chat again instead of carrying
// the whole text. A message is stored twice over, as its text and in its blocks, so the items' text
// is held to half the bound.
bool shown_clipped(const std::vector<ChatItem>& items, Clip clip = {});

// A stretch of one message's whole text as the clipped window counts it (its blocks as stored when it
// has no text): at most `most` bytes from byte `offset`, and the size of the whole.
struct MessagePiece {
  std::string bytes;
  std::int64_t size = 0;
};
// None when there is no such message.
std::optional<MessagePiece> message_piece(Db& db, std::int64_t message_id, std::int64_t offset, std::int64_t most);

// The goods earned in a session after message `from_message` or a later one, in the order they were
// earned (as `Db::earnings`, which reads them all).
std::vector<Earning> earnings_from(Db& db, std::int64_t session_id, std::int64_t from_message);

}  // namespace tolvet::db
