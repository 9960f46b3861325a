/*
 * Stores each waiting text with its size in bytes, so that a sender's total is summed from the
 * sizes alone; a row stays until it is removed by the id that add returned.
 */
#include "store/inbox.hpp"

#include "store/time.hpp"

namespace tolvet::inbox {

std::int64_t add(Db& db, std::int64_t agent_id, std::string_view origin, std::string_view text) {
  db.run("INSERT INTO inbox(agent_id, origin, text, bytes, created_at) VALUES(?,?,?,?,?)", agent_id, origin, text,
         static_cast<std::int64_t>(text.size()), db::now());
  return db.last_insert_id();
}

// SUM over no rows is NULL, which COALESCE turns into 0.
std::int64_t bytes_from(Db& db, std::string_view origin) {
  return db.one<std::int64_t>("SELECT COALESCE(SUM(bytes), 0) FROM inbox WHERE origin=?", origin)
      .value_or(0);
}

void remove(Db& db, std::int64_t id) { db.run("DELETE FROM inbox WHERE id=?", id); }

std::vector<Waiting> all(Db& db) {
  auto s = db.prepare("SELECT id, agent_id, origin, text FROM inbox ORDER BY id");
  std::vector<Waiting> out;
  while (s.step()) out.push_back({s.int64(0), s.int64(1), s.text(2), s.text(3)});
  return out;
}

}  // namespace tolvet::inbox
