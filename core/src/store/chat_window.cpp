#include "store/chat_window.hpp"

#include "store/block.hpp"
#include "store/village_records.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace tolvet::db {

MessageWindow newest_messages(Db& db, std::int64_t session_id, std::int64_t most, std::int64_t most_bytes) {
  // (The sizes come first in the row's reading: a message past the bytes is not decoded.)
  static const std::string sql = std::string("SELECT ") + kMessageColumns +
                                 ", length(CAST(blocks AS BLOB)), length(CAST(text AS BLOB)) FROM messages "
                                 "WHERE session_id=? ORDER BY id DESC";
  MessageWindow out;
  auto s = db.prepare(sql);
  s.bind_all(session_id);
  std::int64_t bytes = 0;
  while (s.step()) {
    if (static_cast<std::int64_t>(out.rows.size()) >= most) {
      out.earlier = true;
      break;
    }
    bytes += s.int64(10) + s.int64(9);
    if (!out.rows.empty() && bytes > most_bytes) {
      out.earlier = true;
      break;
    }
    out.rows.push_back(message_at(s));
  }
  std::reverse(out.rows.begin(), out.rows.end());
  return out;
}

std::vector<Earning> earnings_from(Db& db, std::int64_t session_id, std::int64_t from_message) {
  auto s = db.prepare(
      "SELECT after_message, goods, created_at FROM earnings WHERE session_id=? AND after_message>=? ORDER BY id");
  s.bind_all(session_id, from_message);
  std::vector<Earning> out;
  while (s.step()) {
    if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT || s.column_type(2) != SQLITE_TEXT)
      continue;
    auto goods = read_goods(s.text(1));
    if (!goods) continue;
    out.push_back(Earning{s.int64(0), std::move(*goods), s.text(2)});
  }
  return out;
}

}  // namespace tolvet::db
