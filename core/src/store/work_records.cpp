/*
 * Reads rows of the work ledger into records and writes records as JSON. The readers take the
 * statement's current row and find columns by name, so a query may select them in another order.
 * One template for each record type serves both JSON types, which keeps their members the same.
 * id_list reads the id chain of paused work from its text, and id_list_text writes that text form.
 */
#include "store/work_records.hpp"

#include "store/db.hpp"
#include "store/row.hpp"

#include <sqlite3.h>

#include <limits>

namespace tolvet {

namespace {

template <typename J>
J coin_json(const CoinAward& r) {
  // For a JSON type that keeps insertion order, the order of these assignments is the order of the
  // output.
  J j = J::object();
  j["id"] = r.id;
  j["tolvet_id"] = r.tolvet_id;
  j["task_id"] = r.task_id;
  j["turn_id"] = r.turn_id;
  j["coins"] = r.coins;
  j["basis"] = r.basis;
  j["status"] = r.status;
  j["created_at"] = r.created_at;
  j["final_by"] = r.final_by;
  return j;
}

template <typename J>
J paused_json(const PausedWork& r) {
  J j = J::object();
  j["id"] = r.id;
  j["agent_id"] = r.agent_id;
  j["task_id"] = json::opt<J>(r.task_id);
  j["origin"] = r.origin;
  j["text"] = r.text;
  // Starting from an array makes an empty chain come out as [] and not null.
  j["chain"] = J::array();
  for (auto id : r.chain) j["chain"].push_back(id);
  j["resumes"] = r.resumes;
  j["boot"] = r.boot;
  j["created_at"] = r.created_at;
  return j;
}

template <typename J>
J project_json(const work::Project& r) {
  J j = J::object();
  j["id"] = r.id;
  j["tolvet_id"] = r.tolvet_id;
  j["name"] = r.name;
  return j;
}

}  // namespace

void to_json(Json& j, const CoinAward& r) { j = coin_json<Json>(r); }
void to_json(OJson& j, const CoinAward& r) { j = coin_json<OJson>(r); }
void to_json(Json& j, const PausedWork& r) { j = paused_json<Json>(r); }
void to_json(OJson& j, const PausedWork& r) { j = paused_json<OJson>(r); }

namespace work {

std::string_view name(TaskOrigin o) {
  switch (o) {
    case TaskOrigin::human: return "human";
    case TaskOrigin::agent: return "agent";
    case TaskOrigin::system: return "system";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "human";
}

std::string_view name(TurnOutcome o) {
  switch (o) {
    case TurnOutcome::done: return "done";
    case TurnOutcome::failed: return "failed";
    case TurnOutcome::cancelled: return "cancelled";
  }
  // A value outside the enumeration is named "failed", so it does not pass for a finished turn.
  return "failed";
}

void to_json(Json& j, const Project& r) { j = project_json<Json>(r); }
void to_json(OJson& j, const Project& r) { j = project_json<OJson>(r); }

Turn turn_from(const Stmt& stmt) {
  db::Row row(stmt);
  Turn t;
  t.id = row.int64("id");
  t.task_id = row.int64("task_id");
  t.agent_id = row.int64("agent_id");
  t.parent_turn_id = row.opt_int64("parent_turn_id");
  t.status = row.text("status");
  t.credited = row.real("credited");
  return t;
}

CoinAward coin_from(const Stmt& stmt) {
  db::Row row(stmt);
  CoinAward a;
  a.id = row.int64("id");
  a.tolvet_id = row.int64("tolvet_id");
  a.task_id = row.int64("task_id");
  a.turn_id = row.int64("turn_id");
  a.coins = row.real("coins");
  a.basis = row.text("basis");
  a.status = row.text("status");
  a.created_at = row.text("created_at");
  a.final_by = row.text("final_by");
  return a;
}

PausedWork paused_from(const Stmt& stmt) {
  db::Row row(stmt);
  PausedWork p;
  p.id = row.int64("id");
  p.agent_id = row.int64("agent_id");
  p.task_id = row.opt_int64("task_id");
  p.origin = row.text("origin");
  p.text = row.text("text");
  // The chain never fails the row: anything but a JSON array of ids reads as an empty chain.
  const int chain = row.index("chain");
  // The type test leaves the chain empty for a NULL, number or blob column, without reading it as
  // text.
  if (stmt.column_type(chain) == SQLITE_TEXT) p.chain = id_list(stmt.text(chain));
  p.resumes = row.flag("resumes");
  p.boot = row.text("boot");
  p.created_at = row.text("created_at");
  return p;
}

Project project_from(const Stmt& stmt) {
  db::Row row(stmt);
  // The values fill the members by position. Swapping the two integer members in the struct would
  // still compile and mix up the ids.
  return Project{row.int64("id"), row.int64("tolvet_id"), row.text("name")};
}

std::vector<std::int64_t> id_list(std::string_view text) {
  auto v = json::try_parse(text);
  std::vector<std::int64_t> out;
  if (!v || !v->is_array()) return out;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const auto& e : *v) {
    // Integers of 0 and up are held as unsigned and must fit the signed range before the cast;
    // negative ones take the next branch. Anything else empties the result: "[1,-2]" gives both
    // ids, while "[1,2.5]" gives none, not just the 1.
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= kMax) out.push_back(e.get<std::int64_t>());
    else if (e.is_number_integer() && !e.is_number_unsigned()) out.push_back(e.get<std::int64_t>());
    else return {};
  }
  return out;
}

std::string id_list_text(const std::vector<std::int64_t>& ids) {
  // Starting from an array makes an empty list read "[]" and not "null".
  Json a = Json::array();
  for (auto id : ids) a.push_back(id);
  return json::dump(a);
}

}  // namespace work
}  // namespace tolvet
