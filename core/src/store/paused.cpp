// Paused work, grants for one run of the program, projects and conversations.
#include "store/blob_column.hpp"
#include "store/db.hpp"
#include "store/row.hpp"
#include "store/time.hpp"

namespace tolvet {

namespace {
constexpr const char* kPausedColumns =
    "SELECT id, agent_id, task_id, origin, text, chain, resumes, boot, created_at FROM paused_work";

// The first `chars` characters of paused work `id`'s text as substr() counts them (every byte but
// the continuation bytes starts one), read through SQLite's incremental reading: only the bytes
// they can take, never the rest of a long text.
std::string paused_head(db::BlobColumn& text, std::int64_t id, std::int64_t chars) {
  if (!text.at(id)) return {};
  std::string head = text.read(0, 4 * chars);
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if ((static_cast<unsigned char>(head[i]) & 0xC0) == 0x80) continue;
    if (seen++ == chars) {
      head.resize(i);
      break;
    }
  }
  return head;
}
}  // namespace

void Db::pause_work(std::int64_t agent_id, std::optional<std::int64_t> task_id, std::string_view origin,
                    std::string_view text, const std::vector<std::int64_t>& chain, bool resumes,
                    std::string_view boot) {
  run("INSERT INTO paused_work(agent_id, task_id, origin, text, chain, resumes, boot, created_at, bytes) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      agent_id, task_id, origin, text, work::id_list_text(chain), resumes, boot, db::now(),
      static_cast<std::int64_t>(text.size()));
}

std::vector<PausedWork> Db::take_paused(std::string_view boot, bool all) {
  Tx tx(*this);
  std::vector<PausedWork> out;
  {
    auto s = prepare(std::string(kPausedColumns) + " WHERE (?2 OR boot=?1) ORDER BY id");
    s.bind_all(boot, all);
    while (s.step()) out.push_back(work::paused_from(s));
  }
  auto del = prepare("DELETE FROM paused_work WHERE id=?");
  for (const auto& p : out) {
    del.reset();
    del.bind(1, p.id);
    del.run();
  }
  tx.commit();
  return out;
}

std::vector<PausedWork> Db::paused() {
  auto s = prepare(std::string(kPausedColumns) + " ORDER BY id");
  std::vector<PausedWork> out;
  while (s.step()) out.push_back(work::paused_from(s));
  return out;
}

std::vector<PausedShown> Db::paused_shown(std::int64_t chars, std::int64_t limit) {
  // The rows are read without their texts (the sizes are stored beside them), then each text's head
  // alone: a long text is never read whole.
  auto s = prepare(
      "SELECT id, agent_id, task_id, origin, '' AS text, chain, resumes, boot, created_at, "
      "COALESCE(bytes, length(CAST(text AS BLOB))) AS bytes FROM paused_work ORDER BY id LIMIT ?1");
  s.bind_all(limit);
  std::vector<PausedShown> out;
  while (s.step()) {
    PausedShown shown{work::paused_from(s), 0};
    shown.bytes = db::Row(s).int64("bytes");
    out.push_back(std::move(shown));
  }
  db::BlobColumn text(*this, "paused_work", "text");
  for (PausedShown& shown : out) shown.item.text = paused_head(text, shown.item.id, chars);
  return out;
}

std::int64_t Db::paused_count() { return one<std::int64_t>("SELECT COUNT(*) FROM paused_work").value_or(0); }

std::int64_t Db::paused_bytes_from(std::string_view origin) {
  return one<std::int64_t>(
             "SELECT COALESCE(SUM(bytes), 0) FROM paused_work WHERE origin=?",
             origin)
      .value_or(0);
}

bool Db::grant_add(std::int64_t project_id, std::string_view kind, std::string_view value, std::string_view boot) {
  if (one<std::int64_t>("SELECT COUNT(*) FROM grants WHERE project_id=? AND kind=? AND value=? AND boot=?",
                        project_id, kind, value, boot)
          .value_or(0) > 0)
    return false;
  run("INSERT INTO grants(project_id, kind, value, boot, created_at) VALUES(?,?,?,?,?)", project_id, kind, value,
      boot, db::now());
  return true;
}

std::vector<std::pair<std::string, std::string>> Db::grants(std::int64_t project_id, std::string_view boot) {
  auto s = prepare("SELECT kind, value FROM grants WHERE project_id=? AND boot=? ORDER BY id");
  s.bind_all(project_id, boot);
  std::vector<std::pair<std::string, std::string>> out;
  while (s.step()) out.emplace_back(s.text(0), s.text(1));
  return out;
}

void Db::grant_remove(std::int64_t project_id, std::string_view kind, std::string_view value) {
  run("DELETE FROM grants WHERE project_id=? AND kind=? AND value=?", project_id, kind, value);
}

std::int64_t Db::grants_expire(std::string_view boot) {
  // Looked for first: a start with no grants of earlier runs writes nothing.
  if (one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM grants WHERE boot<>?)", boot).value_or(0) == 0) return 0;
  run("DELETE FROM grants WHERE boot<>?", boot);
  return changes();
}

std::int64_t Db::general_project(std::int64_t tolvet_id) {
  if (auto id = one<std::int64_t>("SELECT MIN(id) FROM projects WHERE tolvet_id=? AND archived_at IS NULL", tolvet_id))
    return *id;
  run("INSERT INTO projects(tolvet_id, name, created_at) VALUES(?,?,?)", tolvet_id, "General", db::now());
  return last_insert_id();
}

std::vector<work::Project> Db::projects(std::int64_t tolvet_id) {
  auto s = prepare("SELECT id, tolvet_id, name FROM projects WHERE tolvet_id=? AND archived_at IS NULL ORDER BY id");
  s.bind_all(tolvet_id);
  std::vector<work::Project> out;
  while (s.step()) out.push_back(work::project_from(s));
  return out;
}

std::int64_t Db::project_of_conversation(std::int64_t conversation_id) {
  auto s = prepare("SELECT project_id FROM conversations WHERE id=?");
  s.bind_all(conversation_id);
  if (!s.step()) throw db::no_rows();
  return s.int64(0);
}

std::int64_t Db::project_of_task(std::int64_t task_id) {
  std::int64_t tolvet_id = 0;
  std::optional<std::int64_t> conversation_id;
  {
    auto s = prepare("SELECT tolvet_id, conversation_id FROM tasks WHERE id=?");
    s.bind_all(task_id);
    if (!s.step()) throw db::no_rows();
    tolvet_id = s.int64(0);
    conversation_id = s.opt_int64(1);
  }
  return conversation_id ? project_of_conversation(*conversation_id) : general_project(tolvet_id);
}

std::int64_t Db::current_conversation(std::int64_t agent_id) {
  // The session, the General project and the conversation are made together or not at all. The
  // agent is read first, so a missing one fails as a missing row, before any session is made for it.
  Tx tx(*this);
  const auto tolvet_id = one<std::int64_t>("SELECT tolvet_id FROM agents WHERE id=?", agent_id);
  if (!tolvet_id) throw db::no_rows();
  const std::int64_t session_id = current_session(agent_id);
  if (auto id = one<std::int64_t>("SELECT id FROM conversations WHERE session_id=?", session_id)) {
    tx.commit();
    return *id;
  }
  const std::int64_t project_id = general_project(*tolvet_id);
  run("INSERT INTO conversations(project_id, agent_id, session_id, created_at) VALUES(?,?,?,?)", project_id, agent_id,
      session_id, db::now());
  const std::int64_t id = last_insert_id();
  tx.commit();
  return id;
}

}  // namespace tolvet
