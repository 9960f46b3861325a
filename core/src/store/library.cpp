// The library: notes of a settlement, their full-text search, and the search over everything.
#include "store/db.hpp"
#include "store/deadline.hpp"
#include "store/search.hpp"
#include "store/time.hpp"
#include "settings/vault.hpp"
#include "store/work.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace tolvet {

std::int64_t Db::library_add(std::int64_t tolvet_id, std::string_view title, std::string_view body,
                             std::string_view tags, std::string_view author) {
  run("INSERT INTO library(tolvet_id,title,body,tags,author,created_at,fingerprint) VALUES(?,?,?,?,?,?,?)",
      tolvet_id, title, body, tags, author, db::now(), work::note_fingerprint(title, body));
  return last_insert_id();
}

std::optional<LibraryNote> Db::library_get(std::int64_t id) {
  auto s = prepare("SELECT * FROM library WHERE id=?");
  s.bind_all(id);
  if (!s.step()) return std::nullopt;
  return db::note_from(s);
}

bool Db::library_has(std::int64_t tolvet_id, std::string_view title, std::string_view body) {
  return one<std::int64_t>("SELECT 1 FROM library WHERE tolvet_id=? AND fingerprint=? LIMIT 1", tolvet_id,
                           work::note_fingerprint(title, body))
      .has_value();
}

std::int64_t Db::library_count(std::int64_t tolvet_id) {
  return one<std::int64_t>("SELECT count(*) FROM library WHERE tolvet_id=?", tolvet_id).value_or(0);
}

std::vector<LibraryNote> Db::library_search(std::int64_t tolvet_id, std::string_view query, std::int64_t limit) {
  const std::string match = db::fts_query(query);
  auto s = match.empty() ? prepare("SELECT * FROM library WHERE tolvet_id=? ORDER BY id DESC LIMIT ?")
                         : prepare(
                               "SELECT l.* FROM library l JOIN library_fts f ON l.id = f.rowid "
                               "WHERE library_fts MATCH ? AND l.tolvet_id = ? "
                               "ORDER BY bm25(library_fts) LIMIT ?");
  if (match.empty()) s.bind_all(tolvet_id, limit);
  else s.bind_all(match, tolvet_id, limit);
  std::vector<LibraryNote> out;
  while (s.step()) out.push_back(db::note_from(s));
  return out;
}

namespace {

// The searches of messages and notes: ?1 the trigram query, ?2 the text, ?3 the limit. With a
// trigram query a search reads the rows the index names, the pieces of long messages their index
// names, and the few notes too long for the index; without one (a text of one or two characters)
// every row. Each reads newest first and stops at the limit, and answers with each text's stretch
// around its match (`hit_text`), never a long one whole.
constexpr const char* kMessageHit =
    "SELECT m.id, m.agent_id, m.session_id, c.project_id, hit_text(m.text, ?2), m.created_at ";
constexpr const char* kIndexedMessages =
    "FROM message_grams g JOIN messages m ON m.id = g.rowid "
    "LEFT JOIN conversations c ON c.session_id = m.session_id "
    "WHERE message_grams MATCH ?1 AND m.kind != 'system' AND contains_text(m.text, ?2) "
    "ORDER BY g.rowid DESC LIMIT ?3";
// Long messages: the first piece of each that holds the text (a message's pieces are stored in the
// order of its text, so the one of the smallest id), then the newest `limit` of them, and only those
// answered with the stretch around their match, cut from that piece and the two either side of it
// (`piece_hit_text`). Each message's time is read from `messages_large_time`, never from the row,
// where it lies past the text and its blocks.
const std::string kLongMessages = fmt::format(
    "WITH h AS MATERIALIZED ("
    "SELECT m.id, m.agent_id, m.session_id, c.project_id, m.created_at, f.piece FROM ("
    "SELECT p.message_id AS id, min(p.id) AS piece FROM piece_grams g JOIN message_pieces p ON p.id = g.rowid "
    "WHERE piece_grams MATCH ?1 AND contains_text(p.text, ?2) GROUP BY p.message_id) f "
    "JOIN messages m INDEXED BY messages_large_time ON m.id = f.id "
    "LEFT JOIN conversations c ON c.session_id = m.session_id "
    "WHERE length(m.text) + length(m.blocks) > {} AND m.kind != 'system' ORDER BY m.id DESC LIMIT ?3) "
    "SELECT h.id, h.agent_id, h.session_id, h.project_id, piece_hit_text("
    "(SELECT q.text FROM message_pieces q WHERE q.message_id = h.id AND q.id < h.piece ORDER BY q.id DESC LIMIT 1), "
    "(SELECT q.text FROM message_pieces q WHERE q.id = h.piece), "
    "(SELECT q.text FROM message_pieces q WHERE q.message_id = h.id AND q.id > h.piece ORDER BY q.id LIMIT 1), ?2), "
    "h.created_at FROM h",
    db::kMostGramChars);
constexpr const char* kAllMessages =
    "FROM messages m LEFT JOIN conversations c ON c.session_id = m.session_id "
    "WHERE m.kind != 'system' AND contains_text(m.text, ?2) ORDER BY m.id DESC LIMIT ?3";
constexpr const char* kNoteHit =
    "SELECT l.id, l.tolvet_id, hit_text(l.title, ?2), hit_text(l.body, ?2), l.created_at ";
constexpr const char* kIndexedNotes =
    "FROM note_grams g JOIN library l ON l.id = g.rowid WHERE note_grams MATCH ?1 "
    "AND (contains_text(l.title, ?2) OR contains_text(l.body, ?2)) ORDER BY g.rowid DESC LIMIT ?3";
const std::string kLongNotes = fmt::format(
    "FROM library l WHERE length(l.title) + length(l.body) > {} "
    "AND (contains_text(l.title, ?2) OR contains_text(l.body, ?2)) ORDER BY l.id DESC LIMIT ?3",
    db::kMostGramChars);
constexpr const char* kAllNotes =
    "FROM library l WHERE contains_text(l.title, ?2) OR contains_text(l.body, ?2) ORDER BY l.id DESC LIMIT ?3";

}  // namespace

std::vector<Json> Db::search_all(std::string_view query, std::int64_t limit) {
  std::string_view trimmed = vault::trim(query);
  if (trimmed.empty()) return {};
  db::check_search_length(trimmed);
  const std::string grams = db::gram_query(trimmed);
  const bool indexed = !grams.empty();

  // The hits of each statement, by id; then the newest `limit` of them.
  using Hits = std::vector<std::pair<std::int64_t, Json>>;
  auto read = [&](const std::string& sql, auto hit, Hits& into) {
    auto s = prepare(sql);
    s.bind(1, indexed ? std::optional<std::string>(grams) : std::nullopt).bind(2, trimmed).bind(3, limit);
    while (s.step()) into.emplace_back(s.int64(0), hit(s));
  };
  auto newest = [&](Hits& hits, std::vector<Json>& out) {
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    if (hits.size() > keep) hits.resize(keep);
    for (auto& [id, hit] : hits) out.push_back(std::move(hit));
  };
  auto message = [](const Stmt& m) {
    return Json{{"kind", "message"},       {"id", m.int64(0)},
                {"agent_id", m.int64(1)},  {"session_id", m.int64(2)},
                {"project_id", json::opt(m.opt_int64(3))}, {"text", m.text(4)},
                {"at", m.text(5)}};
  };
  auto note = [](const Stmt& n) {
    return Json{{"kind", "note"},       {"id", n.int64(0)},   {"tolvet_id", n.int64(1)},
                {"title", n.text(2)},  {"text", n.text(3)}, {"at", n.text(4)}};
  };

  std::vector<Json> out;
  db::Deadline deadline(*this, clock::now() + db::kSearchTime);
  try {
    Hits messages, notes;
    if (indexed) {
      read(std::string(kMessageHit) + kIndexedMessages, message, messages);
      read(kLongMessages, message, messages);
      read(std::string(kNoteHit) + kIndexedNotes, note, notes);
      read(kNoteHit + kLongNotes, note, notes);
    } else {
      read(std::string(kMessageHit) + kAllMessages, message, messages);
      read(std::string(kNoteHit) + kAllNotes, note, notes);
    }
    newest(messages, out);
    newest(notes, out);
  } catch (const Error& e) {
    if (deadline.passed() && db::interrupted(e)) throw Error(std::string(db::kSearchTooLong));
    throw;
  }
  return out;
}

}  // namespace tolvet
