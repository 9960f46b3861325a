#include "engine/session_copy.hpp"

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
  // The mark is taken before the rows: a change that lands in between shows in the next mark.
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
