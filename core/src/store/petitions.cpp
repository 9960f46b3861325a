// Petitions: questions put to the human, filed open and settled at most once.
#include "store/db.hpp"
#include "store/row.hpp"
#include "store/time.hpp"

namespace tolvet {

namespace {
// The left join keeps a petition whose `agent_id` is NULL or matches no agent. Its `slug` is then
// NULL, which `petition_from` reads as an absent `agent`; an inner join would drop such rows from
// every read here.
constexpr const char* kSelect = "SELECT p.*, a.slug FROM petitions p LEFT JOIN agents a ON a.id=p.agent_id";
}  // namespace

Petition Db::petition_add(std::int64_t tolvet_id, std::optional<std::int64_t> agent_id, std::string_view kind,
                          std::string_view ask, const Json& detail) {
  run("INSERT INTO petitions(tolvet_id,agent_id,kind,ask,detail,status,created_at) VALUES(?,?,?,?,?,'open',?)",
      tolvet_id, agent_id, kind, ask, json::dump(detail), db::now());
  // Read back through the join, so the caller gets the stored row together with the agent's slug.
  return petition(last_insert_id());
}

Petition Db::petition(std::int64_t id) {
  auto s = prepare(std::string(kSelect) + " WHERE p.id=?");
  s.bind_all(id);
  if (!s.step()) throw db::no_rows();
  return db::petition_from(s);
}

std::vector<Petition> Db::petitions_open() {
  auto s = prepare(std::string(kSelect) + " WHERE p.status='open' ORDER BY p.id");
  std::vector<Petition> out;
  while (s.step()) out.push_back(db::petition_from(s));
  return out;
}

std::int64_t Db::open_petitions_for(std::int64_t agent_id) {
  return one<std::int64_t>("SELECT count(*) FROM petitions WHERE agent_id=? AND status='open'", agent_id)
      .value_or(0);
}

Petition Db::petition_resolve(std::int64_t id, std::string_view status, const std::optional<std::string>& reply) {
  // The status test sits in the UPDATE itself, so a settled petition keeps its first reply and
  // time: a second call matches no row, `changes()` is 0 and it throws. An unknown id ends in the
  // same error.
  run("UPDATE petitions SET status=?, reply=?, resolved_at=? WHERE id=? AND status='open'", status, reply,
      db::now(), id);
  if (changes() == 0) throw Error("petition " + std::to_string(id) + " is not open");
  return petition(id);
}

}  // namespace tolvet
