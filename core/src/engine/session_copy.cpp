#include "engine/session_copy.hpp"

#include "store/read_group.hpp"

namespace tolvet {

namespace {

void append(SessionCopy& copy, std::vector<MessageRow>&& rows) {
  for (auto& m : rows) {
    copy.last_id = std::max(copy.last_id, m.id);
    if (!m.blocks.empty()) copy.messages.push_back(providers::ChatMsg{std::move(m.role), std::move(m.blocks)});
  }
}

}  // namespace

void refresh(Db& db, SessionCopy& copy, std::int64_t session) {
  // The mark and the rows are read in one read transaction, so they stand for the same state of the
  // file: a change made after it shows in the next mark.
  db::ReadGroup reads(db);
  const MessagesMark mark = db.messages_mark();
  const bool whole = !copy.read || copy.session != session || !(copy.mark == mark);
  copy.read = false;
  if (whole) {
    copy.messages.clear();
    copy.last_id = 0;
    copy.session = session;
    append(copy, db.messages(session));
  } else {
    append(copy, db.messages_after(session, copy.last_id));
  }
  copy.mark = mark;
  copy.read = true;
}

}  // namespace tolvet
