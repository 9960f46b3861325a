// The connectors the user set up and the log of the writes carried out through them.
#include "store/db.hpp"
#include "store/time.hpp"

namespace tolvet {

std::vector<std::pair<std::string, std::string>> Db::connectors() {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = prepare("SELECT name, base_url FROM connectors ORDER BY name");
  while (q.step()) out.emplace_back(q.text(0), q.text(1));
  return out;
}

std::optional<std::string> Db::connector(std::string_view name) {
  return one<std::string>("SELECT base_url FROM connectors WHERE name=?", name);
}

// Setting a name that exists replaces only its base_url; the row keeps the created_at of its first
// insert. The conflict clause needs a unique index on `name`.
void Db::connector_set(std::string_view name, std::string_view base_url) {
  run("INSERT INTO connectors(name, base_url, created_at) VALUES(?,?,?) "
      "ON CONFLICT(name) DO UPDATE SET base_url=excluded.base_url",
      name, base_url, db::now());
}

// Removing a name that has no row changes nothing and is not an error.
void Db::connector_remove(std::string_view name) { run("DELETE FROM connectors WHERE name=?", name); }

// Each call appends a row stamped with the time of the call, so repeated writes are logged
// separately.
void Db::connector_log_add(std::string_view connector, std::string_view action,
                           const std::optional<std::string>& agent, std::int64_t status, std::string_view summary) {
  run("INSERT INTO connector_log(connector, action, agent, status, summary, at) VALUES(?,?,?,?,?,?)", connector, action,
      agent, status, summary, db::now());
}

std::vector<Json> Db::connector_log(std::string_view connector, std::int64_t limit) {
  std::vector<Json> out;
  // Ordering by id rather than by `at` keeps entries with equal timestamps in a fixed order,
  // highest id first. A `limit` of 0 gives an empty list, and SQLite takes a negative one as no
  // limit.
  auto q = prepare(
      "SELECT action, agent, status, summary, at FROM connector_log WHERE connector=? ORDER BY id DESC LIMIT ?");
  q.bind_all(connector, limit);
  // The column numbers follow the SELECT list above, so the two must be changed together.
  while (q.step())
    out.push_back(Json{{"action", q.text(0)},
                       {"agent", json::opt(q.opt_text(1))},
                       {"status", q.int64(2)},
                       {"summary", q.text(3)},
                       {"at", q.text(4)}});
  return out;
}

}  // namespace tolvet
