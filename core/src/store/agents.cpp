// Settlements, their agents and the agents' private notes.
#include "store/db.hpp"
#include "base/text.hpp"
#include "store/row.hpp"
#include "store/time.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <set>

namespace tolvet {

namespace {

// The JSON text in which the `tools` and `merged` lists are stored in their columns.
std::string compact(const std::vector<std::string>& list) { return json::dump(Json(list)); }

// Steps the statement to its end, so its parameters must be bound before the call.
std::vector<AgentRow> agent_list(Stmt& s) {
  std::vector<AgentRow> out;
  while (s.step()) out.push_back(db::agent_from(s));
  return out;
}


// Lower-cases by Unicode rules under the root locale, so the result does not vary with the
// machine's language settings.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::int64_t Db::create_tolvet(std::string_view name, double x, double z) {
  run("INSERT INTO tolvets(name,x,z,created_at) VALUES(?,?,?,?)", name, x, z, db::now());
  return last_insert_id();
}

void Db::rename_tolvet(std::int64_t id, std::string_view name) {
  run("UPDATE tolvets SET name=? WHERE id=?", name, id);
}

void Db::set_tolvet_seed(std::int64_t id, std::int64_t seed) {
  run("UPDATE tolvets SET seed=? WHERE id=?", seed, id);
}

std::vector<TolvetRow> Db::tolvets() {
  auto s = prepare("SELECT id,name,x,z,created_at,seed FROM tolvets ORDER BY id");
  std::vector<TolvetRow> out;
  while (s.step()) {
    db::Row row(s);
    out.push_back(TolvetRow{row.int64("id"), row.text("name"), row.real("x"), row.real("z"),
                            row.text("created_at"), row.int64("seed")});
  }
  return out;
}

// Only agents not yet removed count as taken, so a removed agent's slug and plot can be given out
// again. Throws `Error` when the slug is in use in this settlement.
std::int64_t Db::create_agent(std::int64_t tolvet_id, std::string_view slug, std::string_view role,
                              std::string_view prompt, std::string_view model,
                              const std::vector<std::string>& tools, bool is_mayor) {
  auto taken = one<std::int64_t>(
      "SELECT count(*) FROM agents WHERE tolvet_id=? AND slug=? AND removed_at IS NULL", tolvet_id, slug);
  if (taken.value_or(0) > 0) throw Error("there is already a cottage called " + std::string(slug));
  // Plot 0 is the mayor's; the others are numbered from 1.
  std::int64_t plot = 0;
  if (!is_mayor) {
    std::set<std::int64_t> used;
    auto s = prepare("SELECT plot FROM agents WHERE tolvet_id=? AND removed_at IS NULL");
    s.bind_all(tolvet_id);
    while (s.step()) used.insert(s.int64(0));
    // Takes the lowest free plot: with 1, 2 and 4 in use the new agent gets 3.
    plot = 1;
    while (used.count(plot)) ++plot;
  }
  run("INSERT INTO agents(tolvet_id,slug,role,prompt,model,tools,plot,is_mayor,created_at) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      tolvet_id, slug, role, prompt, model, compact(tools), plot, is_mayor ? 1 : 0, db::now());
  return last_insert_id();
}

// Accepts "slug" or "place/slug", with blanks around it and any number of leading "@" signs.
// "@Oak/Baker" looks for the slug "baker" in the settlement whose lower-cased name is "oak"; a
// bare "@Baker" stays within `tolvet_id`. Removed agents are not found.
std::optional<AgentRow> Db::find_agent(std::int64_t tolvet_id, std::string_view name) {
  std::string_view typed = text::trim(name);
  while (!typed.empty() && typed.front() == '@') typed.remove_prefix(1);
  std::string wanted = lower(typed);
  std::string slug = wanted;
  // A place in the text overrides the `tolvet_id` passed in. The split is at the first slash, and
  // an unknown place ends the search with no result.
  if (auto slash = wanted.find('/'); slash != std::string::npos) {
    // Lower-cased here rather than by SQLite, whose lower() leaves all but ASCII letters as they are.
    const std::string place = wanted.substr(0, slash);
    std::optional<std::int64_t> found;
    auto t = prepare("SELECT id,name FROM tolvets ORDER BY id");
    // Rows come in id order, so the oldest id wins when two names are equal once lower-cased.
    while (!found && t.step())
      if (lower(t.text(1)) == place) found = t.int64(0);
    if (!found) return std::nullopt;
    tolvet_id = *found;
    slug = wanted.substr(slash + 1);
  }
  auto s = prepare("SELECT * FROM agents WHERE tolvet_id=? AND slug=? AND removed_at IS NULL");
  s.bind_all(tolvet_id, slug);
  if (!s.step()) return std::nullopt;
  return db::agent_from(s);
}

// Finds removed agents too, unlike `find_agent` and `mayor`; throws when the id is unknown.
AgentRow Db::agent(std::int64_t id) {
  auto s = prepare("SELECT * FROM agents WHERE id=?");
  s.bind_all(id);
  if (!s.step()) throw db::no_rows();
  return db::agent_from(s);
}

AgentRow Db::mayor(std::int64_t tolvet_id) {
  auto s = prepare("SELECT * FROM agents WHERE tolvet_id=? AND is_mayor=1 AND removed_at IS NULL");
  s.bind_all(tolvet_id);
  if (!s.step()) throw db::no_rows();
  return db::agent_from(s);
}

// With `all`, removed agents are listed as well.
std::vector<AgentRow> Db::agents(bool all) {
  auto s = prepare(all ? "SELECT * FROM agents ORDER BY tolvet_id, plot"
                       : "SELECT * FROM agents WHERE removed_at IS NULL ORDER BY tolvet_id, plot");
  return agent_list(s);
}

// Writes just these six columns: changes made to other fields of `a`, such as its slug, are not
// stored. An unknown id changes nothing and raises no error, unlike in `update_agent_fields`.
void Db::update_agent(const AgentRow& a) {
  run("UPDATE agents SET role=?, prompt=?, model=?, temperature=?, effort=?, tools=? WHERE id=?", a.role,
      a.prompt, a.model, a.temperature, a.effort, compact(a.tools), a.id);
}

void Db::update_agent_fields(std::int64_t id, const AgentChanges& c) {
  // Column names come from this list only; every value is bound.
  std::string sql = "UPDATE agents SET id=id";
  // The statement starts with "id=id", so each part can begin with a comma and the SQL stays valid
  // when no field is given.
  if (c.role) sql += ", role=?";
  if (c.prompt) sql += ", prompt=?";
  if (c.model) sql += ", model=?";
  if (c.tools) sql += ", tools=?";
  if (c.effort) sql += ", effort=?";
  sql += " WHERE id=?";
  auto s = prepare(sql);
  // Values must be bound in the order the columns were added above. With only `role` and `tools`
  // given, role is parameter 1, tools 2 and the id 3.
  int i = 0;
  if (c.role) s.bind(++i, *c.role);
  if (c.prompt) s.bind(++i, *c.prompt);
  if (c.model) s.bind(++i, *c.model);
  if (c.tools) s.bind(++i, compact(*c.tools));
  if (c.effort) s.bind(++i, *c.effort);
  s.bind(++i, id);
  s.run();
  // SQLite counts matched rows even when their values stay the same, so zero means there is no
  // agent with this id.
  if (changes() == 0) throw db::no_rows();
}

void Db::rename_agent(std::int64_t id, std::string_view slug) {
  run("UPDATE agents SET slug=? WHERE id=?", slug, id);
}

void Db::set_merged(std::int64_t id, const std::vector<std::string>& merged) {
  run("UPDATE agents SET merged=? WHERE id=?", compact(merged), id);
}

// The row stays and is only stamped with the removal time, which hides it from the queries that
// ask for `removed_at IS NULL`. The mayor is skipped without an error.
void Db::remove_agent(std::int64_t id) {
  run("UPDATE agents SET removed_at=? WHERE id=? AND is_mayor=0", db::now(), id);
}

// Replaces a role or prompt only when the whole text equals `old_text`, in removed agents too. The
// numbered parameters let the old text be passed first although the new one comes first in the
// SQL.
void Db::replace_agent_text(std::string_view old_text, std::string_view new_text) {
  run("UPDATE agents SET role=?2 WHERE role=?1", old_text, new_text);
  run("UPDATE agents SET prompt=?2 WHERE prompt=?1", old_text, new_text);
}

// An agent without a notes row reads as empty text.
std::string Db::notes(std::int64_t agent_id) {
  return one<std::string>("SELECT body FROM notes WHERE agent_id=?", agent_id).value_or("");
}

// The first call inserts the row and later ones overwrite its body and time, so earlier notes are
// not kept. The conflict clause needs `agent_id` to be unique in `notes`.
void Db::set_notes(std::int64_t agent_id, std::string_view body) {
  run("INSERT INTO notes(agent_id,body,updated_at) VALUES(?,?,?) "
      "ON CONFLICT(agent_id) DO UPDATE SET body=excluded.body, updated_at=excluded.updated_at",
      agent_id, body, db::now());
}

}  // namespace tolvet
