#include "store/migrate.hpp"

#include "store/db.hpp"
#include "store/search.hpp"
#include "store/time.hpp"
#include "store/work.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tolvet {

namespace {

struct Column {
  const char* table;
  const char* column;
  const char* declaration;
};

constexpr std::array kStoreColumns = {
    Column{"tolvets", "seed", "INTEGER NOT NULL DEFAULT 0"},
    Column{"agents", "merged", "TEXT NOT NULL DEFAULT '[]'"},
    Column{"devices", "passkey_id", "TEXT"},
    Column{"devices", "passkey_key", "TEXT"},
    Column{"devices", "passkey_rp", "TEXT"},
    Column{"devices", "passkey_count", "INTEGER NOT NULL DEFAULT 0"},
    Column{"devices", "passkey_setup_until", "INTEGER"},
    Column{"pair_codes", "face_id", "INTEGER NOT NULL DEFAULT 1"},
    Column{"trade_escrow", "want", "TEXT NOT NULL DEFAULT ''"},
    Column{"trade_pending", "with_name", "TEXT NOT NULL DEFAULT ''"},
    Column{"trade_pending", "made_at", "TEXT NOT NULL DEFAULT ''"},
    // The text's size in bytes, so that a sender's share is summed without reading the texts; none
    // in rows kept before it was added.
    Column{"paused_work", "bytes", "INTEGER"},
};

constexpr std::array kWorkColumns = {
    Column{"petitions", "task_id", "INTEGER"},
    Column{"petitions", "turn_id", "INTEGER"},
    Column{"turns", "resumed_by", "INTEGER"},
    Column{"turns", "ask_hash", "TEXT"},
    Column{"turns", "answer_hash", "TEXT"},
    Column{"turns", "ref_cost", "REAL NOT NULL DEFAULT 0"},
    Column{"turns", "actual_cost", "REAL NOT NULL DEFAULT 0"},
    Column{"turns", "cost_estimated", "INTEGER NOT NULL DEFAULT 0"},
    Column{"agents", "placed", "INTEGER NOT NULL DEFAULT 1"},
    Column{"construction", "plan_id", "INTEGER"},
    Column{"attachments", "ocr", "TEXT"},
    Column{"library", "fingerprint", "TEXT"},
};

// The work-ledger migration's indexes, in their order:
// - what the 24-hour repeat rule looks up when a turn is settled: only credited done turns, by the
//   time they finished, so the lookup lands on a match at once however many repeats there were (it
//   replaces an index of every turn by its fingerprints alone);
// - the library's duplicate check looks a note up by its fingerprint, and notes stored before there
//   was one are found by `library_unprinted`;
// - what every start looks for: work and queued messages a killed run left running, coin awards
//   coming due, and old road marks. Partial indexes hold only those rows, so a start reads none of
//   the finished history;
// - an agent's sessions, open ones apart: the open session a turn looks up, and the empty sessions
//   that ending one clears, are found among that agent's sessions instead of every session stored.
constexpr std::array kWorkIndexes = {
    "DROP INDEX IF EXISTS turns_repeat",
    "CREATE INDEX IF NOT EXISTS turns_credited ON turns(agent_id, ask_hash, answer_hash, finished_at) "
    "WHERE status='done' AND credited>0",
    "CREATE INDEX IF NOT EXISTS library_fingerprint ON library(tolvet_id, fingerprint)",
    "CREATE INDEX IF NOT EXISTS library_unprinted ON library(id) WHERE fingerprint IS NULL",
    "CREATE INDEX IF NOT EXISTS turns_running ON turns(id) WHERE status='running'",
    "CREATE INDEX IF NOT EXISTS tasks_running ON tasks(id) WHERE status='running'",
    "CREATE INDEX IF NOT EXISTS queue_running ON queue(id) WHERE status='running'",
    "CREATE INDEX IF NOT EXISTS coin_awards_pending ON coin_awards(final_by) WHERE status='pending'",
    "CREATE INDEX IF NOT EXISTS kv_road_last ON kv(key) WHERE key LIKE 'road_last:%'",
    "CREATE INDEX IF NOT EXISTS sessions_agent ON sessions(agent_id, ended_at)",
};

// Raised whenever a schema step changes in a way its texts above do not show (say a table dropped
// by code), so that every file runs the steps once more.
constexpr int kSchemaRevision = 1;

constexpr const char* kSchemaMarkKey = "schema_mark";

template <std::size_t N>
void add_columns(Db& db, const std::array<Column, N>& columns) {
  for (const auto& c : columns) {
    auto n = db.one<std::int64_t>(
        std::string("SELECT COUNT(*) FROM pragma_table_info('") + c.table + "') WHERE name=?", c.column);
    if (n.value_or(0) <= 0)
      db.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.declaration);
  }
}

// The building kinds of the old economy and the cost of one level of each.
struct Building {
  const char* kind;
  std::vector<std::pair<const char*, int>> cost;
};

const std::vector<Building>& buildings() {
  static const std::vector<Building> b = {
      {"granary", {{"lumber", 3}, {"stone", 2}}},
      {"sawmill", {{"stone", 3}, {"lumber", 2}}},
      {"masonry", {{"lumber", 4}, {"stone", 2}}},
      {"orchard", {{"seed_tree", 2}, {"lumber", 2}}},
      {"mill", {{"lumber", 4}, {"stone", 2}, {"wheat", 3}}},
      {"barn", {{"lumber", 6}, {"stone", 4}}},
      {"well", {{"stone", 5}}},
      {"workshop", {{"lumber", 5}, {"stone", 4}, {"wheat", 2}}},
      {"bakery", {{"wheat", 4}, {"stone", 4}, {"lumber", 2}}},
      {"market", {{"lumber", 8}, {"stone", 6}, {"wheat", 4}}},
      {"dock", {{"lumber", 6}}},
  };
  return b;
}

std::string building_list() {
  std::string out;
  for (const auto& b : buildings()) {
    if (!out.empty()) out += ",";
    out += "'" + std::string(b.kind) + "'";
  }
  return out;
}

void add_stock(Db& db, std::int64_t tolvet, const std::string& resource, std::int64_t amount) {
  db.run(
      "INSERT INTO stock(tolvet_id,resource,amount) VALUES(?1,?2,?3) "
      "ON CONFLICT(tolvet_id,resource) DO UPDATE SET amount=amount+excluded.amount",
      tolvet, resource, amount);
}

// Runs `work` and records `key` as `done`, in one transaction, unless the record says it was done.
template <class Work>
void once(Db& db, const char* key, const char* done, const Work& work) {
  if (db.kv_get(key).value_or("") == done) return;
  Tx tx(db);
  work();
  db.kv_set(key, done);
  tx.commit();
}

}  // namespace

namespace db {

void migrate(Db& db, bool schema_ready) {
  // A file whose schema is as this program left it has every column and no tree table.
  if (!schema_ready) {
    add_columns(db, kStoreColumns);
    // A sender's share of paused work is summed from this index alone, never from the texts.
    db.exec("UPDATE paused_work SET bytes=length(CAST(text AS BLOB)) WHERE bytes IS NULL");
    db.exec("CREATE INDEX IF NOT EXISTS paused_work_origin ON paused_work(origin, bytes)");
    if (db.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='trees'").value_or(0) >
        0) {
      db.exec(
          "INSERT INTO plantings(tolvet_id, kind, growth, planted_at) "
          "SELECT tolvet_id, 'tree', growth, planted_at FROM trees");
      db.exec("DROP TABLE trees");
    }
  }

  // Old "seed" stock is now "seed_tree". Where a settlement holds both, the amounts are added so
  // that the rename can never hit the primary key. Looked for first: a file without any writes nothing.
  if (db.one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM stock WHERE resource='seed')").value_or(0) != 0) {
    Tx tx(db);
    db.exec(
        "INSERT INTO stock(tolvet_id,resource,amount) "
        "SELECT tolvet_id,'seed_tree',amount FROM stock WHERE resource='seed' "
        "ON CONFLICT(tolvet_id,resource) DO UPDATE SET amount=amount+excluded.amount");
    db.exec("DELETE FROM stock WHERE resource='seed'");
    tx.commit();
  }

  if (db.one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM buildings WHERE count > 3 AND kind IN (" + building_list() +
                           "))")
          .value_or(0) != 0)
    db.exec("UPDATE buildings SET count = MIN(count, 3) WHERE kind IN (" + building_list() + ")");

  if (db.kv_get("growth_units").value_or("") != "tends") {
    db.exec("UPDATE plantings SET growth = MIN(growth / 133, CASE kind WHEN 'grain' THEN 60 ELSE 150 END)");
    db.exec("INSERT OR REPLACE INTO kv(key, value) VALUES('growth_units', 'tends')");
  }

  economy_v2(db);
  index_search_grams(db);
  index_message_pieces(db);
}

void index_message_pieces(Db& db) {
  once(db, "message_pieces", "1", [&] {
    db.exec("DELETE FROM message_pieces");
    db.exec(fmt::format(
        "INSERT INTO message_pieces(message_id, text) SELECT m.id, p.value "
        "FROM messages m, json_each(text_pieces(m.text)) p WHERE length(m.text) + length(m.blocks) > {} ORDER BY m.id",
        db::kMostGramChars));
  });
}

void index_search_grams(Db& db) {
  once(db, "search_grams", "1", [&] {
    db.exec("INSERT INTO message_grams(message_grams) VALUES('delete-all')");
    db.exec(fmt::format(
        "INSERT INTO message_grams(rowid, text, blocks) SELECT id, text, blocks FROM messages "
        "WHERE length(text) + length(blocks) <= {}",
        db::kMostGramChars));
    db.exec("INSERT INTO note_grams(note_grams) VALUES('delete-all')");
    db.exec(fmt::format(
        "INSERT INTO note_grams(rowid, title, body) SELECT id, title, body FROM library "
        "WHERE length(title) + length(body) <= {}",
        db::kMostGramChars));
  });
}

void economy_v2(Db& db) {
  if (db.kv_get("economy").value_or("") == "v2") return;
  Tx tx(db);

  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> rows;
  {
    auto s = db.prepare("SELECT tolvet_id, kind, count FROM buildings WHERE count > 0");
    while (s.step()) rows.emplace_back(s.int64(0), s.text(1), s.int64(2));
  }
  for (const auto& [tolvet, kind, count] : rows) {
    const Building* b = nullptr;
    for (const auto& cand : buildings())
      if (kind == cand.kind) b = &cand;
    if (!b) continue;
    std::int64_t levels = count < 3 ? count : 3;
    for (std::int64_t i = 1; i <= levels; ++i) {
      for (const auto& [resource, amount] : b->cost) {
        if (amount == 0) continue;
        std::string r = std::string(resource) == "seed_tree" ? "lumber" : resource;
        add_stock(db, tolvet, r, i * amount);
      }
    }
    db.run("DELETE FROM buildings WHERE tolvet_id=? AND kind=?", tolvet, kind);
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> trees;
  {
    auto s = db.prepare("SELECT tolvet_id, growth FROM plantings WHERE kind='tree'");
    while (s.step()) trees.emplace_back(s.int64(0), s.int64(1));
  }
  for (const auto& [tolvet, growth] : trees) add_stock(db, tolvet, "lumber", growth < 150 ? 1 : 3);
  db.exec("DELETE FROM plantings WHERE kind='tree'");

  std::vector<std::pair<std::int64_t, std::int64_t>> seeds;
  {
    auto s = db.prepare("SELECT tolvet_id, amount FROM stock WHERE resource='seed_tree' AND amount > 0");
    while (s.step()) seeds.emplace_back(s.int64(0), s.int64(1));
  }
  for (const auto& [tolvet, amount] : seeds) add_stock(db, tolvet, "lumber", amount);
  db.exec("DELETE FROM stock WHERE resource='seed_tree'");

  db.exec("INSERT OR REPLACE INTO kv(key, value) VALUES('economy', 'v2')");
  tx.commit();
}

std::string schema_print() {
  static const std::string print = [] {
    // FNV-1a over every text, each ended by a zero byte so that no two lists read the same.
    std::uint64_t h = 14695981039346656037ull;
    auto add = [&h](std::string_view text) {
      for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
      h = (h ^ 0u) * 1099511628211ull;
    };
    add(std::to_string(kSchemaRevision));
    for (const char* batch : schema_batches()) add(batch);
    for (const auto& c : kStoreColumns) {
      add(c.table);
      add(c.column);
      add(c.declaration);
    }
    for (const auto& c : kWorkColumns) {
      add(c.table);
      add(c.column);
      add(c.declaration);
    }
    for (const char* sql : kWorkIndexes) add(sql);
    return fmt::format("{:016x}", h);
  }();
  return print;
}

bool schema_ready(Db& db) {
  try {
    auto s = db.prepare("SELECT value, (SELECT schema_version FROM pragma_schema_version) FROM kv WHERE key=?");
    s.bind_all(kSchemaMarkKey);
    if (!s.step()) return false;
    return s.text(0) == schema_print() + ":" + std::to_string(s.int64(1));
  } catch (const std::exception&) {
    // No kv table yet, or a file that cannot be read: the steps run and say what is wrong.
    return false;
  }
}

void mark_schema_ready(Db& db) {
  auto cookie = db.one<std::int64_t>("PRAGMA schema_version").value_or(0);
  db.kv_set(kSchemaMarkKey, schema_print() + ":" + std::to_string(cookie));
}

}  // namespace db

namespace work {

bool needs_backup(Db& db) {
  if (db.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='kv'").value_or(0) == 0)
    return false;
  if (db.one<std::string>("SELECT value FROM kv WHERE key='work'").value_or("") == "work-v1") return false;
  if (db.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='tolvets'")
          .value_or(0) == 0)
    return false;
  return db.one<std::int64_t>("SELECT COUNT(*) FROM tolvets").value_or(0) > 0;
}

void fill_library_fingerprints(Db& db) {
  std::vector<std::pair<std::int64_t, std::string>> prints;
  {
    auto s = db.prepare("SELECT id, title, body FROM library WHERE fingerprint IS NULL");
    while (s.step()) prints.emplace_back(s.int64(0), note_fingerprint(s.text(1), s.text(2)));
  }
  if (prints.empty()) return;
  Tx tx(db);
  for (const auto& [id, print] : prints) db.run("UPDATE library SET fingerprint=? WHERE id=?", print, id);
  tx.commit();
}

void migrate(Db& db, bool schema_ready) {
  // Schema statements belong in kWorkColumns and kWorkIndexes, which the schema print covers.
  if (!schema_ready) {
    add_columns(db, kWorkColumns);
    for (const char* sql : kWorkIndexes) db.exec(sql);
  }
  fill_library_fingerprints(db);

  std::vector<std::pair<std::string, std::string>> marks;
  {
    auto s = db.prepare("SELECT key, value FROM kv WHERE key LIKE 'road_last:%'");
    while (s.step()) marks.emplace_back(s.text(0), s.text(1));
  }
  const std::string prefix = "road_last:";
  for (const auto& [key, value] : marks) {
    std::string rest = key;
    if (auto at = rest.find(prefix); at != std::string::npos) rest = rest.substr(at + prefix.size());
    auto colon = rest.find(':');
    if (colon != std::string::npos) {
      auto from = db::parse_i64(std::string_view(rest).substr(0, colon));
      auto to = db::parse_i64(std::string_view(rest).substr(colon + 1));
      if (from && to)
        db.run("INSERT OR IGNORE INTO road_prints(from_id, to_id, print) VALUES(?,?,?)", *from, *to, value);
    }
    db.run("DELETE FROM kv WHERE key=?", key);
  }

  if (db.kv_get("work").value_or("") == "work-v1") return;
  Tx tx(db);
  db.run(
      "INSERT INTO projects(tolvet_id, name, created_at)\n"
      "SELECT h.id, 'General', ?1 FROM tolvets h WHERE NOT EXISTS (SELECT 1 FROM projects p WHERE p.tolvet_id = h.id)",
      db::now());
  db.exec(
      "INSERT INTO conversations(project_id, agent_id, session_id, created_at)\n"
      "SELECT (SELECT MIN(p.id) FROM projects p WHERE p.tolvet_id = a.tolvet_id), s.agent_id, s.id, s.started_at\n"
      "FROM sessions s JOIN agents a ON a.id = s.agent_id\n"
      "WHERE NOT EXISTS (SELECT 1 FROM conversations c WHERE c.session_id = s.id)");
  db.exec("DELETE FROM kv WHERE key LIKE 'always_allow:%'");
  db.run("INSERT OR REPLACE INTO kv(key, value) VALUES('work', ?1)", "work-v1");
  tx.commit();
}

}  // namespace work
}  // namespace tolvet
