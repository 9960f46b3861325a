#pragma once

// What a chat shows of a long session: its newest messages within a bound, and the goods earned
// after them, read without the older rows.

#include "store/db.hpp"

#include <cstdint>
#include <vector>

namespace tolvet::db {

// The newest messages of a session in id order, and whether older ones were left out.
struct MessageWindow {
  std::vector<MessageRow> rows;
  bool earlier = false;
};

// The newest messages of a session that fit in `most` messages and `most_bytes` bytes of stored
// text and blocks (the newest one always, whatever its size), read newest first so that no older
// row is read once they are full.
MessageWindow newest_messages(Db& db, std::int64_t session_id, std::int64_t most, std::int64_t most_bytes);

// The goods earned in a session after message `from_message` or a later one, in the order they were
// earned (as `Db::earnings`, which reads them all).
std::vector<Earning> earnings_from(Db& db, std::int64_t session_id, std::int64_t from_message);

}  // namespace tolvet::db
