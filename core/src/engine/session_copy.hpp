// The decoded session an agent's model calls send, kept between calls: each call reads only the
// messages added since the last one, and the whole session again after anything else changed it
// (a new session, an edited or deleted message, a loaded save, a write by another connection).
#pragma once

#include "providers/chat_types.hpp"
#include "store/db.hpp"

#include <cstdint>
#include <vector>

namespace tolvet {

struct SessionCopy {
  std::int64_t session = 0;
  MessagesMark mark;
  // The highest message id read, messages without blocks included.
  std::int64_t last_id = 0;
  bool read = false;
  // The session's messages that have blocks, in id order, as the model is sent them.
  std::vector<providers::ChatMsg> messages;
};

// Brings `copy` up to date with `session` as stored, reading only what was added when nothing else
// changed. Store errors pass up and leave the copy to be read afresh.
void refresh(Db& db, SessionCopy& copy, std::int64_t session);

}  // namespace tolvet
