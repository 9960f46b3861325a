// SQLite in write-ahead-log mode in a folder a rule allows: the person's program and the run write one
// database at once and no row is lost; the run's SQLite fails clearly (its index of the log is a
// shared mapping, which the served folder refuses), and its result says why.

#include "served_fixture.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

// An open database of the person's, closed at the end of the scope.
struct Database {
  sqlite3* db = nullptr;
  explicit Database(const fs::path& p) {
    if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) ADD_FAILURE() << "cannot open " << p;
    sqlite3_busy_timeout(db, 60000);
  }
  ~Database() { sqlite3_close(db); }
  // The statement's error, or empty.
  std::string exec(const std::string& sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string e = err ? err : "error";
    sqlite3_free(err);
    return e;
  }
  long long count(const std::string& who) const {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select count(*) from t where who = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, who.c_str(), -1, SQLITE_TRANSIENT);
    const long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  std::string text(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return out;
  }
};

constexpr int kTransactions = 200;

}  // namespace

// The person's program and the run each make 200 transactions on ~/projects/app/app.db at once: every
// row the person wrote is there, and every row the run said it wrote; the run's sqlite3 fails with its
// own error, and its result names the shared mapping refused.
TEST_F(Served, SqliteInWriteAheadLogModeLosesNoRow) {
  const fs::path db = app() / "app.db";
  {
    Database person(db);
    ASSERT_EQ(person.text("pragma journal_mode=wal"), "wal");
    ASSERT_EQ(person.exec("create table t (who text, n integer)"), "");
  }
  const std::string run_words =
      "ok=0; i=0; while [ $i -lt " + std::to_string(kTransactions) +
      " ]; do i=$((i+1)); sqlite3 -cmd '.timeout 60000' app.db \"insert into t values ('run', $i)\" && ok=$((ok+1)); "
      "done; echo \"ok=$ok\"; [ $ok -eq " + std::to_string(kTransactions) + " ]";
  auto run = std::async(std::launch::async, [&] { return in_app(run_words); });
  // The person's program is a process of its own: a process's record locks go whenever it closes any
  // descriptor of the file, as the served folder's server, in this process, does.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int done = 0;
    {
      Database person(db);
      while (done < kTransactions && person.exec("insert into t values ('person', " + std::to_string(done + 1) + ")").empty())
        ++done;
    }
    ::_exit(done == kTransactions ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0) << "the person's program met an error";
  const sandbox::Output out = run.get();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out.stdout_text, m, std::regex("ok=([0-9]+)"))) << out.stdout_text << out.stderr_text;
  const long long run_rows = std::stoll(m[1]);

  Database after(db);
  EXPECT_EQ(after.text("pragma integrity_check"), "ok");
  EXPECT_EQ(after.count("person"), kTransactions);
  EXPECT_EQ(after.count("run"), run_rows);
  // The run failed clearly, in SQLite's words, and beside them why.
  EXPECT_NE(out.code, 0);
  EXPECT_LT(run_rows, kTransactions);
  EXPECT_TRUE(has(out.stderr_text, "disk I/O error")) << out.stderr_text;
  EXPECT_TRUE(out.stderr_text.starts_with(
      "~/projects/app/app.db-shm: a shared mapping of a file in an allowed folder is not kept in step with your own "
      "programs: it works on a file in the agent's workspace, and a SQLite database here works in its default "
      "journal mode, not WAL\n"))
      << out.stderr_text.substr(0, 400);
}
