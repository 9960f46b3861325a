/*
 * Stores and lists projects and their chats, and counts and cuts UTF-8 text by character instead
 * of byte. `project_info` doubles as the check that a project exists and is open, and
 * `create_project` uses `first_chars` so a long name is never cut inside a character.
 */
#include "chats/projects.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "store/time.hpp"

namespace tolvet::chats {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!continuation(static_cast<unsigned char>(text[i])) || i == 0) ++n;
  return n;
}

std::string first_chars(std::string_view text, std::size_t count) {
  // The cut falls where character `count` + 1 begins: for "aéb" and 2 that is byte 3, which keeps
  // both bytes of "é".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

void to_json(Json& j, const ConversationInfo& c) {
  j = Json{{"id", c.id},
           {"project_id", c.project_id},
           {"agent_id", c.agent_id},
           {"title", c.title},
           {"created_at", c.created_at}};
}

std::pair<std::int64_t, std::string> project_info(const Tolvet& t, std::int64_t project_id) {
  auto db = t.db();
  auto s = db->prepare("SELECT tolvet_id, name FROM projects WHERE id=? AND archived_at IS NULL");
  s.bind_all(project_id);
  if (!s.step()) throw Error("no project #" + std::to_string(project_id));
  return {s.int64(0), s.text(1)};
}

std::int64_t create_project(Tolvet& t, const std::string& name) {
  const std::string kept = first_chars(text::trim(name), 80);
  // Checked after trimming, so a name of nothing but whitespace is refused as well.
  if (kept.empty()) throw Error("give the project a name");
  const std::int64_t town = t.current_tolvet();
  auto db = t.db();
  db->run("INSERT INTO projects(tolvet_id, name, created_at) VALUES(?,?,?)", town, kept, tolvet::db::now());
  return db->last_insert_id();
}

std::vector<std::pair<std::int64_t, std::string>> projects(Tolvet& t) {
  const std::int64_t town = t.current_tolvet();
  // Called for its effect, before the list is read, so that a project made here already appears in
  // it.
  t.db()->general_project(town);
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (auto& p : t.db()->projects(town)) out.emplace_back(p.id, std::move(p.name));
  return out;
}

std::vector<ConversationInfo> project_conversations(const Tolvet& t, std::int64_t project_id) {
  // The result is dropped; the call is there to throw for a missing or archived project, which
  // would otherwise look like one without chats.
  project_info(t, project_id);
  auto db = t.db();
  // NULLIF turns an empty title into NULL, so both an empty and a missing title fall back to the
  // agent's slug.
  auto s = db->prepare(
      "SELECT c.id, c.project_id, c.agent_id, COALESCE(NULLIF(c.title,''), 'Chat with @' || a.slug), c.created_at "
      "FROM conversations c JOIN agents a ON a.id=c.agent_id "
      "WHERE c.project_id=? AND c.temporary=0 ORDER BY c.id DESC");
  s.bind_all(project_id);
  std::vector<ConversationInfo> out;
  while (s.step()) out.push_back(ConversationInfo{s.int64(0), s.int64(1), s.int64(2), s.text(3), s.text(4)});
  return out;
}

}  // namespace tolvet::chats
