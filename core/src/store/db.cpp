#include "store/db.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"

#include "store/time.hpp"
#include "store/migrate.hpp"
#include "store/search.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace tolvet {

namespace fs = std::filesystem;

Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == 0) code = rc;
  return Error(msg ? msg : sqlite3_errstr(rc), {}, code);
}

bool is_damaged_database(const Error& e) {
  int primary = e.code() & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// ---- Statement cache ----

// The idle prepared statements of one connection, by SQL text. Statements in use belong to their
// `Stmt`; dropped, they come back here reset, unless the connection is closing or enough copies of
// the text are idle already.
class StmtCache {
 public:
  struct Slot {
    std::vector<sqlite3_stmt*> idle;
  };
  // Beyond this many texts (SQL built with varying parts) statements are prepared for one use.
  static constexpr std::size_t kMaxTexts = 1024;
  // Copies of one text kept idle (a text used by nested readers at once).
  static constexpr std::size_t kMaxIdle = 4;

  ~StmtCache() { close(); }

  Slot* slot(std::string_view sql) {
    auto it = slots_.find(sql);
    if (it != slots_.end()) return &it->second;
    if (closed_ || slots_.size() >= kMaxTexts) return nullptr;
    return &slots_.emplace(std::string(sql), Slot{}).first->second;
  }

  void give_back(Slot* slot, sqlite3_stmt* stmt) {
    if (closed_ || slot->idle.size() >= kMaxIdle) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    slot->idle.push_back(stmt);
  }

  // Finalizes every idle statement; statements still in use are finalized when dropped.
  void close() {
    closed_ = true;
    for (auto& [sql, slot] : slots_) {
      for (sqlite3_stmt* s : slot.idle) sqlite3_finalize(s);
      slot.idle.clear();
    }
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots_;
  bool closed_ = false;
};

// ---- Stmt ----

Stmt::~Stmt() {
  if (!stmt_) return;
  if (cache_) cache_->give_back(static_cast<StmtCache::Slot*>(slot_), stmt_);
  else sqlite3_finalize(stmt_);
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw sqlite_error(db, rc);
}
}  // namespace

Stmt& Stmt::bind(int i, std::nullptr_t) {
  check_bind(db_, sqlite3_bind_null(stmt_, i));
  return *this;
}
Stmt& Stmt::bind(int i, long long v) {
  check_bind(db_, sqlite3_bind_int64(stmt_, i, v));
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  check_bind(db_, sqlite3_bind_double(stmt_, i, v));
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  check_bind(db_, sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw sqlite_error(db_, rc);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::columns() const { return sqlite3_column_count(stmt_); }
std::string_view Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? std::string_view(n) : std::string_view();
}
int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::optional<double> Stmt::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

namespace {

// Creates a missing database file empty and private, so that SQLite (which keeps an existing
// file's mode, and gives its journals the same) never makes it readable by others. A file that
// cannot be made is left to SQLite, which reports its own error.
void start_private(const fs::path& path) {
  try {
    create_private_file(path);
  } catch (const Error&) {
  }
}

}  // namespace

// ---- Tx ----

// Savepoints are named by their depth, so the same few texts come back and their statements are
// kept prepared: the innermost open savepoint is always the one a name finds.
Tx::Tx(Db& db) : db_(db), name_("tx" + std::to_string(db.savepoints_ + 1)) {
  db_.prepare("SAVEPOINT " + name_).run();
  ++db_.savepoints_;
}

Tx::~Tx() {
  if (!open_) return;
  --db_.savepoints_;
  // Rows added since the savepoint are gone again (SQLite's rollback hook sees only whole transactions).
  if (db_.changes_) ++db_.changes_->rollbacks;
  drop();
}

void Tx::commit() {
  // A failed commit (a full disk) throws with the savepoint still open: the destructor drops it.
  db_.prepare("RELEASE " + name_).run();
  open_ = false;
  --db_.savepoints_;
}

void Tx::keep_written() noexcept {
  if (!open_) return;
  open_ = false;
  --db_.savepoints_;
  try {
    db_.prepare("RELEASE " + name_).run();
    return;
  } catch (...) {
  }
  // The commit failed (a full disk): the steps are lost, and the connection must not stay inside the
  // transaction, or every later write would join it and none would reach the file again.
  if (db_.changes_) ++db_.changes_->rollbacks;
  drop();
}

void Tx::drop() noexcept {
  try {
    db_.prepare("ROLLBACK TO " + name_).run();
    db_.prepare("RELEASE " + name_).run();
    return;
  } catch (...) {
  }
  // The outermost savepoint is the transaction: when it could not be closed, the connection leaves it.
  if (db_.savepoints_ == 0 && !sqlite3_get_autocommit(db_.raw())) {
    try {
      db_.prepare("ROLLBACK").run();
    } catch (...) {
    }
  }
}

// ---- Db ----

namespace {

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::atomic<std::uint64_t> connections{0};

// Counts the message rows changed or deleted through the connection (rows added are found by their
// ids; any other change means the session must be read again), and the call rows changed, deleted or
// added below the budget tally's last read.
void count_edits(void* p, int op, const char* database, const char* table, sqlite3_int64 rowid) {
  auto* c = static_cast<db::Changes*>(p);
  if (std::strcmp(database, "main") != 0) return;
  if (std::strcmp(table, "messages") == 0) {
    if (op != SQLITE_INSERT) ++c->message_edits;
  } else if (std::strcmp(table, "calls") == 0) {
    if (op != SQLITE_INSERT || rowid <= c->calls_read_to) ++c->call_edits;
  }
}

void count_rollback(void* p) { ++static_cast<db::Changes*>(p)->rollbacks; }

}  // namespace

Db::Db(sqlite3* db)
    : db_(db), cache_(std::make_shared<StmtCache>()), serial_(++connections), changes_(std::make_unique<db::Changes>()) {
  sqlite3_update_hook(db_, &count_edits, changes_.get());
  sqlite3_rollback_hook(db_, &count_rollback, changes_.get());
}

Db::Db(Db&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      cache_(std::move(o.cache_)),
      serial_(o.serial_),
      changes_(std::move(o.changes_)),
      tally_(std::move(o.tally_)),
      savepoints_(o.savepoints_) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (cache_) cache_->close();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    serial_ = o.serial_;
    changes_ = std::move(o.changes_);
    tally_ = std::move(o.tally_);
    savepoints_ = o.savepoints_;
  }
  return *this;
}

Db::~Db() {
  if (cache_) cache_->close();
  if (db_) sqlite3_close_v2(db_);
}

sqlite3* Db::connect(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    throw e;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  try {
    db::add_search_functions(db);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  return db;
}

void Db::prepare_schema() {
  db::configure_connection(*this);
  // A file whose schema this program's steps made, unchanged since, needs only the data steps.
  const bool ready = db::schema_ready(*this);
  if (!ready) db::create_schema(*this);
  db::migrate(*this, ready);
  work::migrate(*this, ready);
  if (!ready) db::mark_schema_ready(*this);
}

Db Db::open(const fs::path& path) {
  // The database and its "-wal"/"-shm" files (which take the database's mode) are private.
  start_private(path);
  Db db(connect(path.string(), kReadWrite));
  if (work::needs_backup(db)) {
    fs::path dir = backups_dir(path);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message(), {}, ec.value());
    fs::path copy = dir / ("before-work-v1-" + db::stamp() + ".sqlite");
    // VACUUM INTO writes into an empty file, which keeps its private mode.
    start_private(copy);
    db.run("VACUUM INTO ?", copy.string());
  }
  db.prepare_schema();
  return db;
}

Db Db::open_memory() {
  Db db(connect(":memory:", kReadWrite));
  db.prepare_schema();
  return db;
}

Db Db::open_reader(const fs::path& path) {
  Db db(connect(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  // A reader that closes last would otherwise fold the log into the file and delete it by name.
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

Stmt Db::prepare(std::string_view sql) {
  StmtCache::Slot* slot = cache_ ? cache_->slot(sql) : nullptr;
  if (slot && !slot->idle.empty()) {
    sqlite3_stmt* s = slot->idle.back();
    slot->idle.pop_back();
    return Stmt(db_, s, cache_, slot);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), slot ? SQLITE_PREPARE_PERSISTENT : 0,
                              &s, nullptr);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  if (slot && s) return Stmt(db_, s, cache_, slot);
  return Stmt(db_, s);
}

void Db::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(db_);
    throw Error(msg, {}, code ? code : rc);
  }
}

std::int64_t Db::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

fs::path backups_dir(const fs::path& database) {
  fs::path parent = database.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "backups";
}

void Db::save_to(const fs::path& target) {
  // VACUUM INTO refuses an existing file, so the copy goes to a fresh name in the same folder first
  // and replaces the target only when it is complete: a failed copy keeps the earlier file.
  fs::path tmp = target;
  tmp += ".part-" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove(tmp, ec);
  try {
    // VACUUM INTO writes into an empty file, which keeps its private mode.
    start_private(tmp);
    run("VACUUM INTO ?", tmp.string());
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  fsync_path(tmp);
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw Error(ec.message());
  }
  fsync_path(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

std::optional<fs::path> Db::daily_backup(const fs::path& database, int keep) {
  fs::path dir = backups_dir(database);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message());

  std::optional<fs::path> made;
  fs::path today = dir / ("daily-" + db::today() + ".sqlite");
  if (!fs::exists(today, ec)) {
    save_to(today);
    made = today;
  }

  std::vector<fs::path> dailies;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(ec.message());
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.size() > 12 && name.starts_with("daily-") && name.ends_with(".sqlite"))
      dailies.push_back(entry.path());
  }
  std::sort(dailies.begin(), dailies.end());
  std::size_t limit = keep < 0 ? 0 : static_cast<std::size_t>(keep);
  for (std::size_t i = 0; dailies.size() - i > limit; ++i) fs::remove(dailies[i], ec);
  return made;
}

// ---- Key-value table, counters, day counts ----

std::optional<std::string> Db::kv_get(std::string_view key) {
  return one<std::string>("SELECT value FROM kv WHERE key=?", key);
}

void Db::kv_set(std::string_view key, std::string_view value) {
  run("INSERT INTO kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
      value);
}

WriteMark Db::write_mark() {
  return WriteMark{serial_, static_cast<std::int64_t>(sqlite3_total_changes64(db_)),
                   one<std::int64_t>("PRAGMA data_version").value_or(0)};
}

void Db::kv_del(std::string_view key) { run("DELETE FROM kv WHERE key=?", key); }

std::int64_t Db::counter(std::string_view key) {
  auto v = kv_get(key);
  if (!v) return 0;
  return db::parse_counter(*v);
}

void Db::counter_set(std::string_view key, std::int64_t value) { kv_set(key, std::to_string(value)); }

DayCounts Db::count_day(std::int64_t tolvet_id, std::string_view day,
                        const std::vector<std::pair<std::string, std::int64_t>>& adds) {
  run("INSERT OR IGNORE INTO day_counts(tolvet_id, day) VALUES(?, ?)", tolvet_id, day);
  for (const auto& [column, amount] : adds) {
    if (column != "turns" && column != "prompts" && column != "calls" && column != "tokens") continue;
    run("UPDATE day_counts SET " + column + " = " + column + " + ? WHERE tolvet_id=? AND day=?", amount,
        tolvet_id, day);
  }
  return day_counts(tolvet_id, day);
}

namespace {
template <typename J>
J day_counts_json(const DayCounts& c) {
  J j;
  j["turns"] = c.turns;
  j["prompts"] = c.prompts;
  j["calls"] = c.calls;
  j["tokens"] = c.tokens;
  return j;
}
}  // namespace

void to_json(Json& j, const DayCounts& c) { j = day_counts_json<Json>(c); }
void to_json(OJson& j, const DayCounts& c) { j = day_counts_json<OJson>(c); }

DayCounts Db::day_counts(std::int64_t tolvet_id, std::string_view day) {
  auto s = prepare("SELECT turns, prompts, calls, tokens FROM day_counts WHERE tolvet_id=? AND day=?");
  s.bind_all(tolvet_id, day);
  DayCounts c;
  if (s.step()) {
    c.turns = s.int64(0);
    c.prompts = s.int64(1);
    c.calls = s.int64(2);
    c.tokens = s.int64(3);
  }
  return c;
}

}  // namespace tolvet
