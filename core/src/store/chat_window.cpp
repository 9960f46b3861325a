#include "store/chat_window.hpp"

#include "base/utf8.hpp"
#include "store/blob_column.hpp"
#include "store/block.hpp"
#include "store/village_records.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace tolvet::db {

namespace {

// A column of messages, read incrementally.
class Column : public BlobColumn {
 public:
  Column(Db& db, const char* name) : BlobColumn(db, "messages", name) {}
};

// The text of a message as the clipped window counts it: its text, or its blocks as stored when it
// has no text. Placed on message `id`; null when there is none.
const Column* whole_of(Column& text, Column& blocks, std::int64_t id) {
  if (!text.at(id)) return nullptr;
  if (text.size() > 0) return &text;
  return blocks.at(id) ? &blocks : nullptr;
}

// The head of a text cut at `n` bytes: a character the cut split is left out, and bytes that are not
// UTF-8 are replaced, so the head is always whole text.
std::string head_of(std::string bytes) {
  std::size_t cut = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0x80 && utf8::sequence_length(bytes.data() + bytes.size() - back, bytes.data() + bytes.size()) == 0)
      cut = bytes.size() - back;
    break;
  }
  bytes.resize(cut);
  return utf8::valid(bytes) ? bytes : utf8::lossy(bytes);
}

}  // namespace

MessageWindow newest_messages(Db& db, std::int64_t session_id, std::int64_t most, std::int64_t most_bytes,
                              Clip clip) {
  // The sizes are read first, newest first, without the values; then only the rows that fit, a
  // long one by its head alone.
  static const std::string whole_sql = std::string("SELECT ") + kMessageColumns + " FROM messages WHERE id=?";
  static const std::string head_sql =
      "SELECT id, session_id, agent_id, role, kind, peer, created_at FROM messages WHERE id=?";
  struct Shown {
    std::int64_t id;
    bool cut;
  };
  std::vector<Shown> shown;
  MessageWindow out;
  Column text(db, "text"), blocks(db, "blocks");
  {
    auto s = db.prepare("SELECT id FROM messages WHERE session_id=? ORDER BY id DESC");
    s.bind_all(session_id);
    std::int64_t bytes = 0;
    while (s.step()) {
      if (static_cast<std::int64_t>(shown.size()) >= most) {
        out.earlier = true;
        break;
      }
      const std::int64_t id = s.int64(0);
      if (!text.at(id) || !blocks.at(id)) continue;
      const std::int64_t stored = text.size() + blocks.size();
      const bool cut = stored > clip.above;
      bytes += cut ? std::min(text.size() > 0 ? text.size() : blocks.size(), clip.head) : stored;
      if (!shown.empty() && bytes > most_bytes) {
        out.earlier = true;
        break;
      }
      shown.push_back(Shown{id, cut});
    }
  }
  out.rows.reserve(shown.size());
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    auto s = db.prepare(it->cut ? head_sql : whole_sql);
    s.bind_all(it->id);
    if (!s.step()) continue;
    if (!it->cut) {
      out.rows.push_back(message_at(s));
      continue;
    }
    const Column* whole = whole_of(text, blocks, it->id);
    if (!whole) continue;
    MessageRow m;
    m.id = s.int64(0);
    m.session_id = s.int64(1);
    m.agent_id = s.int64(2);
    m.role = s.text(3);
    m.kind = s.text(4);
    m.peer = s.opt_text(5);
    m.created_at = s.text(6);
    m.text = head_of(whole->read(0, clip.head));
    out.clipped.emplace(m.id, whole->size());
    out.rows.push_back(std::move(m));
  }
  return out;
}

bool shown_clipped(const std::vector<ChatItem>& items, Clip clip) {
  std::int64_t bytes = 0;
  for (const ChatItem& item : items) bytes += static_cast<std::int64_t>(item.text.size());
  return bytes > clip.above / 2;
}

std::optional<MessagePiece> message_piece(Db& db, std::int64_t message_id, std::int64_t offset, std::int64_t most) {
  Column text(db, "text"), blocks(db, "blocks");
  const Column* whole = whole_of(text, blocks, message_id);
  if (!whole) return std::nullopt;
  return MessagePiece{whole->read(offset, most), whole->size()};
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
