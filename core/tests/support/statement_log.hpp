// Records every SQL statement run on the connections opened while a log is alive (SQLite's
// statement trace, installed on each new connection), so tests can tell what a piece of code read
// and wrote. One log at a time.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::testing {

class StatementLog {
 public:
  struct Entry {
    // The statement's text, without leading blank lines.
    std::string sql;
    // The statement changes nothing in the file (sqlite3_stmt_readonly).
    bool reads_only = false;
    // Run on a connection opened read-only.
    bool on_reader = false;
  };

  StatementLog() {
    std::lock_guard lock(mu());
    if (active()) std::abort();
    active() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~StatementLog() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    std::lock_guard lock(mu());
    active() = nullptr;
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard lock(mu());
    return entries_;
  }

  // The statements that may change the file, run on connections that may write, leaving out
  // transaction control (SAVEPOINT, RELEASE, ROLLBACK, BEGIN, COMMIT, END).
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      if (e.reads_only || e.on_reader) continue;
      std::string_view s = e.sql;
      bool control = false;
      for (std::string_view word : {"SAVEPOINT", "RELEASE", "ROLLBACK", "BEGIN", "COMMIT", "END"})
        if (s.starts_with(word)) control = true;
      if (!control) out.push_back(e.sql);
    }
    return out;
  }

  // Every statement's text, in the order they ran.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.sql);
    return out;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static StatementLog*& active() {
    static StatementLog* log = nullptr;
    return log;
  }

  static int trace(unsigned, void*, void* p, void* x) {
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* text = static_cast<const char*>(x);
    // Statements inside triggers come as "-- " comments; their outer statement is recorded.
    if (text && text[0] == '-' && text[1] == '-') return 0;
    Entry e;
    std::string_view sql = sqlite3_sql(stmt) ? sqlite3_sql(stmt) : "";
    while (!sql.empty() && (sql.front() == '\n' || sql.front() == ' ')) sql.remove_prefix(1);
    e.sql = sql;
    e.reads_only = sqlite3_stmt_readonly(stmt) != 0;
    e.on_reader = sqlite3_db_readonly(sqlite3_db_handle(stmt), "main") == 1;
    std::lock_guard lock(mu());
    if (active()) active()->entries_.push_back(std::move(e));
    return 0;
  }

  static int install(sqlite3* db, char**, const struct sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &trace, nullptr);
    return SQLITE_OK;
  }

  std::vector<Entry> entries_;
};

}  // namespace tolvet::testing
