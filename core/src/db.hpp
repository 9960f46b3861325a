#pragma once

#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvet {

// The error a failed SQLite call produces: SQLite's message, with its extended result code as
// `Error::code()`.
Error sqlite_error(sqlite3* db, int rc);
// True when `e` (or a cause it wraps) is SQLite's damaged-file or not-a-database failure.
bool is_damaged_database(const Error& e);

// One prepared statement. Bind with `bind` (1-based) or `bind_all`, then `step` through the rows.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, int v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, unsigned v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, long v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, long long v);
  Stmt& bind(int i, unsigned long v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, unsigned long long v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<long long>(v ? 1 : 0)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  template <typename T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  template <typename... A>
  Stmt& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when there is one, false when done. Errors throw.
  bool step();
  // Runs the statement to its end, ignoring rows.
  void run();
  void reset();

  int columns() const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;
  std::optional<std::string> opt_text(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Db;

// A SAVEPOINT: everything between its start and `commit` happens entirely or not at all. Dropped
// without `commit` it rolls back. Savepoints nest.
class Tx {
 public:
  explicit Tx(Db& db);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  void commit();

 private:
  Db& db_;
  std::string name_;
  bool open_ = true;
};

struct DayCounts {
  std::int64_t turns = 0;
  std::int64_t prompts = 0;
  std::int64_t calls = 0;
  std::int64_t tokens = 0;
  bool operator==(const DayCounts&) const = default;
};

// The database handle: one SQLite connection. The engine keeps one behind one mutex; every method
// runs while the caller holds it.
class Db {
 public:
  // Opens (creating when missing) the database file, makes the pre-migration copy when one is due,
  // creates the schema and runs the migrations.
  static Db open(const std::filesystem::path& path);
  // A private in-memory database with the same schema and migrations.
  static Db open_memory();

  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* raw() const { return db_; }

  // ---- Statements ----
  Stmt prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // Runs one statement with parameters, ignoring its rows.
  template <typename... A>
  void run(std::string_view sql, const A&... args) {
    auto s = prepare(sql);
    s.bind_all(args...);
    s.run();
  }
  // The first column of the first row, or nothing when there is no row.
  template <typename T, typename... A>
  std::optional<T> one(std::string_view sql, const A&... args) {
    auto s = prepare(sql);
    s.bind_all(args...);
    if (!s.step() || s.is_null(0)) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) return s.text(0);
    else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(s.real(0));
    else return static_cast<T>(s.int64(0));
  }
  std::int64_t last_insert_id() const;
  int changes() const;
  Tx transaction() { return Tx(*this); }

  // ---- Copies ----
  // Writes a compacted copy of the whole database to `target`, replacing a file there only once the
  // new copy is complete.
  void save_to(const std::filesystem::path& target);
  // Makes today's daily copy beside `database` in "backups" when there is none, then keeps only the
  // newest `keep` daily copies. Answers the path of the copy it made.
  std::optional<std::filesystem::path> daily_backup(const std::filesystem::path& database, int keep);

  // ---- Key-value table, counters, day counts ----
  std::optional<std::string> kv_get(std::string_view key);
  void kv_set(std::string_view key, std::string_view value);
  void kv_del(std::string_view key);
  std::int64_t counter(std::string_view key);
  void counter_set(std::string_view key, std::int64_t value);
  DayCounts count_day(std::int64_t tolvet_id, std::string_view day,
                      const std::vector<std::pair<std::string, std::int64_t>>& adds);
  DayCounts day_counts(std::int64_t tolvet_id, std::string_view day);

  // ---- Settlements, agents, notes ----

  // ---- Sessions, messages, kept history ----

  // ---- Petitions ----

  // ---- Library ----

  // ---- Pricing and spending ----

  // ---- Work ledger, coin awards, paused work, grants, projects, conversations ----

  // ---- Village tables ----

  // ---- Roads, routes, carts, trade escrow ----

  // ---- Reward payments ----

  // ---- Connectors ----

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  static sqlite3* connect(const std::string& name);
  void prepare_schema();

  sqlite3* db_ = nullptr;
  int savepoints_ = 0;
  friend class Tx;
};

// "backups" beside the database file.
std::filesystem::path backups_dir(const std::filesystem::path& database);

namespace db {
// Runs the schema batches (every table, index, full-text index and trigger) on a connection.
void create_schema(Db& db);
}  // namespace db

}  // namespace tolvet
