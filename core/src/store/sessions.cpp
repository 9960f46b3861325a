// Sessions and their messages, the archive of ended sessions, and what agents kept from a source.
#include "base/paths.hpp"
#include "store/db.hpp"
#include "store/deadline.hpp"
#include "store/search.hpp"
#include "store/time.hpp"
#include "pricing/model.hpp"
#include "settings/vault.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvet {

namespace {

// A session without messages: each of the agent's sessions is looked up in the session index, so
// ending a session costs the same however many messages other sessions hold.
constexpr const char* kEmpty = "NOT EXISTS (SELECT 1 FROM messages m WHERE m.session_id=sessions.id)";

// The conversations of an agent whose session no longer exists.
constexpr const char* kOrphans =
    "SELECT id FROM conversations WHERE agent_id=?1 AND session_id NOT IN (SELECT id FROM sessions)";

// The "attachments" folder of the data home that holds this database: the home resolved, the
// folder's own name not, so a folder that is a link out of the home holds nothing that may be
// deleted. None for a database without a file.
std::optional<fs::path> attachments_root(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return std::nullopt;
  std::error_code ec;
  fs::path home = fs::weakly_canonical(fs::path(file).parent_path(), ec);
  if (ec) return std::nullopt;
  return home / "attachments";
}

// Deletes an attachment file when its real path lies inside `root`; anything else is left alone.
void delete_attachment(const std::string& path, const std::optional<fs::path>& root) {
  if (!root || path.empty()) return;
  auto real = real_path_inside(fs::path(path), *root);
  if (!real) return;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*real, ec)) || ec) return;
  fs::remove(*real, ec);
}

// The sources a read mark names: the mark itself, or each entry when it is a JSON array of texts,
// together with every source a carried mark ("library note #N (...)", "@slug (...)") came from.
void add_sources(std::string_view mark, std::set<std::string, std::less<>>& out) {
  while (!mark.empty()) {
    out.emplace(mark);
    if (!mark.ends_with(')')) return;
    size_t open = std::string_view::npos;
    if (mark.starts_with("library note #")) {
      size_t digits = std::string_view("library note #").size();
      size_t end = digits;
      while (end < mark.size() && mark[end] >= '0' && mark[end] <= '9') ++end;
      if (end == digits || mark.substr(end, 2) != " (") return;
      open = end;
    } else if (mark.starts_with("@")) {
      open = mark.find(" (");
      if (open == std::string_view::npos || open == 1) return;
    } else {
      return;
    }
    mark = mark.substr(open + 2, mark.size() - open - 3);
  }
}

bool carries(std::string_view mark, std::string_view source) {
  if (source.empty() || mark.empty()) return false;
  std::set<std::string, std::less<>> sources;
  auto list = json::try_parse(mark);
  if (list && list->is_array() && std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); })) {
    for (const Json& entry : *list) add_sources(entry.get<std::string>(), sources);
  } else {
    add_sources(mark, sources);
  }
  return sources.contains(source);
}

}  // namespace

MessageRow Db::add_message(std::int64_t session_id, std::int64_t agent_id, std::string_view role,
                           std::string_view kind, const std::optional<std::string>& peer, std::string_view text,
                           const std::vector<Block>& blocks) {
  MessageRow row;
  row.session_id = session_id;
  row.agent_id = agent_id;
  row.role = role;
  row.kind = kind;
  row.peer = peer;
  row.text = text;
  row.blocks = blocks;
  row.created_at = db::now();
  const std::string stored = blocks_to_text(blocks);
  run("INSERT INTO messages(session_id,agent_id,role,kind,peer,text,blocks,created_at) VALUES(?,?,?,?,?,?,?,?)",
      session_id, agent_id, role, kind, peer, text, stored, row.created_at);
  row.id = last_insert_id();
  return row;
}

std::vector<MessageRow> Db::messages(std::int64_t session_id) {
  static const std::string sql =
      std::string("SELECT ") + db::kMessageColumns + " FROM messages WHERE session_id=? ORDER BY id";
  auto s = prepare(sql);
  s.bind_all(session_id);
  std::vector<MessageRow> out;
  while (s.step()) out.push_back(db::message_at(s));
  return out;
}

std::vector<MessageRow> Db::messages_after(std::int64_t session_id, std::int64_t after_id) {
  static const std::string sql =
      std::string("SELECT ") + db::kMessageColumns + " FROM messages WHERE session_id=? AND id>? ORDER BY id";
  auto s = prepare(sql);
  s.bind_all(session_id, after_id);
  std::vector<MessageRow> out;
  while (s.step()) out.push_back(db::message_at(s));
  return out;
}

MessagesMark Db::messages_mark() {
  return MessagesMark{serial_, changes_ ? changes_->message_edits : 0,
                      one<std::int64_t>("PRAGMA data_version").value_or(0)};
}

std::vector<MessageRow> Db::messages_before(std::int64_t session_id, std::optional<std::int64_t> before_id,
                                            std::int64_t limit) {
  std::vector<MessageRow> out;
  if (limit <= 0) return out;
  // The session index holds each row's id, so the newest rows below the mark come straight from it.
  static const std::string sql = std::string("SELECT ") + db::kMessageColumns +
                                 " FROM messages WHERE session_id=? AND id<? ORDER BY id DESC LIMIT ?";
  auto s = prepare(sql);
  s.bind_all(session_id, before_id.value_or(std::numeric_limits<std::int64_t>::max()), limit);
  while (s.step()) out.push_back(db::message_at(s));
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t Db::current_session(std::int64_t agent_id) {
  if (auto id = one<std::int64_t>(
          "SELECT id FROM sessions WHERE agent_id=? AND ended_at IS NULL ORDER BY id DESC LIMIT 1", agent_id))
    return *id;
  run("INSERT INTO sessions(agent_id, started_at) VALUES(?,?)", agent_id, db::now());
  return last_insert_id();
}

void Db::end_session(std::int64_t agent_id) {
  // The rows go together; the files go once the rows are gone, so a failed write never leaves a
  // row pointing at a deleted file.
  std::vector<std::string> paths;
  {
    Tx tx(*this);
    run("UPDATE sessions SET ended_at=? WHERE agent_id=? AND ended_at IS NULL", db::now(), agent_id);
    // A deleted session's id is given to the next new one: nothing kept under the old id may carry
    // over into it (system prompt, context size, coding-agent memory, shared-context mark, answers).
    {
      std::vector<std::int64_t> dropped;
      auto q = prepare(std::string("SELECT id FROM sessions WHERE agent_id=? AND ") + kEmpty);
      q.bind_all(agent_id);
      while (q.step()) dropped.push_back(q.int64(0));
      for (const std::int64_t id : dropped) {
        for (const char* prefix : {"sys:", "tools:", "ctx:", "ctxshare:", "cc:", "chatgpt:", "gemini:"})
          run("DELETE FROM kv WHERE key=?", prefix + std::to_string(id));
        run("DELETE FROM alternatives WHERE session_id=?", id);
      }
    }
    run(std::string("DELETE FROM sessions WHERE agent_id=? AND ") + kEmpty, agent_id);
    auto s = prepare(std::string("SELECT path FROM attachments WHERE conversation_id IN (") + kOrphans + ")");
    s.bind_all(agent_id);
    while (s.step()) paths.push_back(s.text(0));
    run(std::string("DELETE FROM attachments WHERE conversation_id IN (") + kOrphans + ")", agent_id);
    run(std::string("DELETE FROM conversations WHERE id IN (") + kOrphans + ")", agent_id);
    tx.commit();
  }
  if (paths.empty()) return;
  const auto root = attachments_root(raw());
  for (const std::string& path : paths) delete_attachment(path, root);
}

std::vector<SessionRow> Db::archive(std::int64_t agent_id, std::string_view search) {
  std::string_view trimmed = vault::trim(search);
  db::check_search_length(trimmed);
  // ?3 the text; ?4 the trigram query where an index narrows the search.
  const std::string grams = trimmed.empty() ? std::string() : db::gram_query(trimmed);
  std::string sql =
      "SELECT s.id, s.agent_id, s.started_at, s.ended_at, "
      "COALESCE((SELECT m.text FROM messages m WHERE m.session_id = s.id AND m.role = 'user' "
      "AND m.kind IN ('human','from') ORDER BY m.id LIMIT 1), ''), "
      "(SELECT count(*) FROM messages m WHERE m.session_id = s.id) "
      "FROM sessions s WHERE s.agent_id = ?1 AND s.ended_at IS NOT NULL "
      "AND (?2 = 0 OR EXISTS (SELECT 1 FROM messages m WHERE m.session_id = s.id ";
  // The rows the index names, and the few too long for it (see the schema); without a trigram
  // query every row of the agent's ended sessions.
  sql += grams.empty() ? std::string("AND ?4 IS NULL ")
                       : fmt::format("AND m.id IN (SELECT rowid FROM message_grams WHERE message_grams MATCH ?4 "
                                     "UNION ALL SELECT id FROM messages WHERE length(text) + length(blocks) > {}) ",
                                     db::kMostGramChars);
  sql += "AND (contains_text(m.text, ?3) OR contains_text(m.blocks, ?3)))) ORDER BY s.id DESC LIMIT 200";
  std::vector<SessionRow> out;
  db::Deadline deadline(*this, clock::now() + db::kSearchTime);
  try {
    auto s = prepare(sql);
    s.bind_all(agent_id, !trimmed.empty(), trimmed,
               grams.empty() ? std::nullopt : std::optional<std::string>(grams));
    while (s.step()) {
      out.push_back(SessionRow{s.int64(0), s.int64(1), s.text(2), s.opt_text(3), model::clip(s.text(4), 90),
                               s.int64(5)});
    }
  } catch (const Error& e) {
    if (deadline.passed() && db::interrupted(e)) throw Error(std::string(db::kSearchTooLong));
    throw;
  }
  return out;
}

Json Db::kept_from(std::string_view source) {
  Json notes = Json::array();
  auto n = prepare(
      "SELECT l.id, l.title, kv.value FROM kv JOIN library l ON l.id = CAST(substr(kv.key, 14) AS INTEGER) "
      "WHERE kv.key >= 'library_read:' AND kv.key < 'library_read;' AND kv.key = 'library_read:' || l.id "
      "ORDER BY l.id");
  while (n.step()) {
    if (carries(n.text(2), source)) notes.push_back(Json{{"id", n.int64(0)}, {"title", n.text(1)}});
  }
  Json agents = Json::array();
  auto a = prepare(
      "SELECT CAST(substr(key, 12) AS INTEGER), value FROM kv "
      "WHERE key >= 'notes_read:' AND key < 'notes_read;' ORDER BY key");
  while (a.step()) {
    if (carries(a.text(1), source)) agents.push_back(a.int64(0));
  }
  return Json{{"agent_notes", std::move(agents)}, {"notes", std::move(notes)}};
}

std::int64_t Db::purge_kept(std::string_view source) {
  Json kept = kept_from(source);
  std::int64_t count = 0;
  Tx tx(*this);
  for (const Json& note : kept["notes"]) {
    const auto id = note["id"].get<std::int64_t>();
    run("DELETE FROM library WHERE id=?", id);
    count += changes();
    kv_del("library_read:" + std::to_string(id));
  }
  for (const Json& agent : kept["agent_notes"]) {
    const auto id = agent.get<std::int64_t>();
    set_notes(id, "");
    kv_del("notes_read:" + std::to_string(id));
    ++count;
  }
  tx.commit();
  return count;
}

}  // namespace tolvet
