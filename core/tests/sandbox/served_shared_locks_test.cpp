// Locks in a folder a rule allows, shared by the person's programs on the disk and a confined run
// through the served folder, as the disk shares them: a run's lock keeps the person's program out
// while the run holds it and the person's keeps the run out, for record locks, `flock` and open
// files' record locks (OFD); a `flock` a child inherits stays while the child holds it; let go, the
// other side takes it at once. SQLite in its rollback-journal mode, written by both at once, loses
// and repeats nothing; and what the person changed before letting a lock go is what the run that
// takes it sees.

#include "served_fixture.hpp"

#include <sqlite3.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

// The run's part: Python's, from Debian's own, whatever the machine's PATH holds. It speaks with the
// test line by line through two FIFOs of the workspace, and bounds itself.
const char* kRunScript = R"PY(
import fcntl, os, select, signal, struct, sys
signal.alarm(240)
mode, kind, path = sys.argv[1], sys.argv[2], sys.argv[3]
ready = open(sys.argv[4], "w", buffering=1)
go = open(sys.argv[5], "r")
def say(w): ready.write(w + "\n")
def hear(): return go.readline().strip()
def lock(fd, wait, how=fcntl.F_WRLCK):
    if kind == "flock":
        fcntl.flock(fd, (fcntl.LOCK_EX if how == fcntl.F_WRLCK else fcntl.LOCK_UN) | (0 if wait else fcntl.LOCK_NB))
        return
    cmd = {"fcntl": (fcntl.F_SETLK, fcntl.F_SETLKW), "ofd": (fcntl.F_OFD_SETLK, fcntl.F_OFD_SETLKW)}[kind][wait]
    fcntl.fcntl(fd, cmd, struct.pack("hhqqi4x", how, 0, 0, 0, 0))
def tries(fd):
    try:
        lock(fd, False)
    except OSError:
        return 0
    lock(fd, False, fcntl.F_UNLCK)
    return 1
def hold():
    fd = os.open(path, os.O_RDWR)
    lock(fd, True)
    if mode == "inherit":
        # The taker hands its open file to a child and goes; the child holds it.
        taker = os.getpid()
        if os.fork() != 0:
            os._exit(0)
        try:
            select.select([os.pidfd_open(taker)], [], [])
        except ProcessLookupError:
            pass
    say("held")
    while hear() == "work":
        os.pwrite(fd, b"run\n", 0)
        os.fsync(fd)
        os.pread(fd, 4, 0)
        say("worked")
    os._exit(0)
if mode == "hold":
    hold()
if mode == "inherit":
    r, w = os.pipe()
    taker = os.fork()
    if taker == 0:
        os.close(r)
        hold()
    os.close(w)
    os.waitpid(taker, 0)
    os.read(r, 1)
    os._exit(0)
if mode == "try":
    fd = os.open(path, os.O_RDWR)
    got = 0
    for i in range(200):
        got += tries(fd)
        os.pwrite(fd, b"run\n", 0)
        os.pread(fd, 4, 0)
    say("got %d" % got)
    hear()
    lock(fd, True)
    say("taken")
    os._exit(0)
if mode == "marker":
    fd = os.open(path, os.O_RDWR)
    while True:
        words = hear().split()
        if len(words) != 2 or words[0] != "next":
            break
        marker = words[1]
        while not os.path.exists(marker):
            pass
        say("seen")
        while True:
            try:
                lock(fd, False)
                break
            except OSError:
                pass
        seen = os.path.exists(marker)
        lock(fd, False, fcntl.F_UNLCK)
        say("still" if seen else "gone")
    os._exit(0)
)PY";

// The test's side of the FIFOs the run speaks through: each line the run says, waited for a minute at
// most (a run that failed never says it).
struct Lines {
  fs::path ready, go;
  int ready_fd = -1, go_fd = -1;
  std::string pending;
  explicit Lines(const fs::path& ws) : ready(ws / "ready"), go(ws / "go") {
    ::mkfifo(ready.c_str(), 0600);
    ::mkfifo(go.c_str(), 0600);
    ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
    go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Lines() {
    ::close(ready_fd);
    ::close(go_fd);
  }
  std::string next() {
    for (;;) {
      if (const auto at = pending.find('\n'); at != std::string::npos) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        return line;
      }
      pollfd p{ready_fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return "(nothing said)";
      char buf[256];
      const ssize_t n = ::read(ready_fd, buf, sizeof buf);
      if (n <= 0) return "(nothing said)";
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  void say(const std::string& line) const { (void)!::write(go_fd, (line + "\n").data(), line.size() + 1); }
};

enum class Kind { fcntl, flock, ofd };

const char* name_of(Kind k) { return k == Kind::fcntl ? "fcntl" : k == Kind::flock ? "flock" : "ofd"; }

// The kind's write lock of the whole file on `fd` (`how` F_UNLCK: let go), waiting for it where `wait`.
int lock(Kind kind, int fd, bool wait, short how = F_WRLCK) {
  if (kind == Kind::flock) return ::flock(fd, (how == F_UNLCK ? LOCK_UN : LOCK_EX) | (wait ? 0 : LOCK_NB));
  struct flock l {};
  l.l_type = how;
  l.l_whence = SEEK_SET;
  const int cmd = kind == Kind::ofd ? (wait ? F_OFD_SETLKW : F_OFD_SETLK) : (wait ? F_SETLKW : F_SETLK);
  return ::fcntl(fd, cmd, &l);
}

// The person's program on the disk: a process of its own, holding nothing of the test's, told what to
// do one letter at a time and answering each: take the lock (waiting), try it once and let it go, let
// it go, make the marker, remove the marker and then let the lock go.
class Person {
 public:
  Person(Kind kind, const fs::path& file, const fs::path& marker) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string f = file.native(), m = marker.native();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int from = ::fcntl(in[0], F_DUPFD, 10), to = ::fcntl(out[1], F_DUPFD, 10);
      if (::dup2(from, 3) != 3 || ::dup2(to, 4) != 4) ::_exit(2);
      ::syscall(SYS_close_range, 5u, ~0u, 0u);
      const int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
      for (char c; fd >= 0 && ::read(3, &c, 1) == 1;) {
        char a = 'k';
        if (c == 'l') a = lock(kind, fd, true) == 0 ? 'k' : 'e';
        if (c == 't') a = lock(kind, fd, false) == 0 && lock(kind, fd, false, F_UNLCK) == 0 ? 'y' : 'n';
        if (c == 'u') a = lock(kind, fd, false, F_UNLCK) == 0 ? 'k' : 'e';
        if (c == 'm') {
          const int made = ::open(m.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          a = made >= 0 && ::close(made) == 0 ? 'k' : 'e';
        }
        if (c == 'r') a = ::unlink(m.c_str()) == 0 && lock(kind, fd, false, F_UNLCK) == 0 ? 'k' : 'e';
        if (::write(4, &a, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    tell_ = in[1];
    hear_ = out[0];
  }
  ~Person() {
    ::close(tell_);
    ::close(hear_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Asks, and waits a minute at most for the answer ('-' where none came).
  char ask(char what) { return tell(what), answer(60000); }
  void tell(char what) const { (void)!::write(tell_, &what, 1); }
  char answer(int ms) const {
    pollfd p{hear_, POLLIN, 0};
    char a = '-';
    if (::poll(&p, 1, ms) == 1 && ::read(hear_, &a, 1) != 1) a = '-';
    return a;
  }

 private:
  pid_t pid_ = -1;
  int tell_ = -1, hear_ = -1;
};

class SharedLocks : public Served {
 protected:
  SharedLocks() { write_file(workspace() / "run.py", kRunScript); }
  // The run's part in `mode`, confined as a rule lets it, on `file` of the project.
  std::future<sandbox::Output> run(const std::string& mode, Kind kind, const std::string& file, Lines& lines) const {
    const std::string words = "cd '" + app().native() + "' && /usr/bin/python3 '" + (workspace() / "run.py").native() +
                              "' " + mode + " " + name_of(kind) + " " + file + " '" + lines.ready.native() + "' '" +
                              lines.go.native() + "'";
    return std::async(std::launch::async, [this, words] { return by_rule(words); });
  }
};

constexpr int kTries = 200;
constexpr int kTransactions = 200;

}  // namespace

// A lock the run takes keeps the person's program out for as long as the run holds it (tried once
// after each of 200 writes and reads of the run's, the run's file held until the test lets it go), and
// is the person's at once after: for record locks, `flock`, open files' record locks, and a `flock`
// whose taker is gone, held by the child that inherited its file.
TEST_F(SharedLocks, ARunsLockKeepsThePersonOutWhileItIsHeld) {
  struct Case {
    Kind kind;
    const char* mode;
  } cases[] = {{Kind::fcntl, "hold"}, {Kind::flock, "hold"}, {Kind::ofd, "hold"}, {Kind::flock, "inherit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.kind)) + " " + c.mode);
    write_file(app() / "lock.dat", "lock\n");
    Lines lines(workspace());
    auto out = run(c.mode, c.kind, "lock.dat", lines);
    ASSERT_EQ(lines.next(), "held");
    Person person(c.kind, app() / "lock.dat", app() / "marker");
    int got = 0;
    for (int i = 0; i < kTries; ++i) {
      got += person.ask('t') == 'y';
      lines.say("work");
      ASSERT_EQ(lines.next(), "worked");
    }
    EXPECT_EQ(got, 0) << "the person's program took the run's lock";
    // The person's program waits for the lock; it is let go when the run ends.
    person.tell('l');
    EXPECT_EQ(person.answer(0), '-');
    lines.say("end");
    EXPECT_EQ(person.answer(60000), 'k') << "the run's lock outlived the run";
    const sandbox::Output o = out.get();
    EXPECT_EQ(o.code, 0) << o.stderr_text;
    fs::remove(lines.ready);
    fs::remove(lines.go);
  }
}

// The person's lock keeps the run out (200 tries, each beside a write and read of the run's), and once
// the person lets it go the run that waits for it takes it.
TEST_F(SharedLocks, ThePersonsLockKeepsTheRunOut) {
  for (const Kind kind : {Kind::fcntl, Kind::flock, Kind::ofd}) {
    SCOPED_TRACE(name_of(kind));
    write_file(app() / "lock.dat", "lock\n");
    Person person(kind, app() / "lock.dat", app() / "marker");
    ASSERT_EQ(person.ask('l'), 'k');
    Lines lines(workspace());
    auto out = run("try", kind, "lock.dat", lines);
    EXPECT_EQ(lines.next(), "got 0");
    ASSERT_EQ(person.ask('u'), 'k');
    lines.say("go");
    EXPECT_EQ(lines.next(), "taken");
    const sandbox::Output o = out.get();
    EXPECT_EQ(o.code, 0) << o.stderr_text;
    fs::remove(lines.ready);
    fs::remove(lines.go);
  }
}

// The person removes a marker and then lets the lock go, 20 times; the run, which saw the marker and
// takes the lock the moment it is let go, never sees the marker then.
TEST_F(SharedLocks, WhatThePersonRemovedBeforeLettingALockGoIsGoneForTheRunThatTakesIt) {
  write_file(app() / "lock.dat", "lock\n");
  Lines lines(workspace());
  auto out = run("marker", Kind::fcntl, "lock.dat", lines);
  int still = 0;
  for (int i = 0; i < 20; ++i) {
    // A marker of its own each time: the run looks for a name it never saw missing.
    const std::string marker = "marker-" + std::to_string(i);
    Person person(Kind::fcntl, app() / "lock.dat", app() / marker);
    ASSERT_EQ(person.ask('m'), 'k');
    ASSERT_EQ(person.ask('l'), 'k');
    lines.say("next " + marker);
    ASSERT_EQ(lines.next(), "seen");
    ASSERT_EQ(person.ask('r'), 'k');
    const std::string seen = lines.next();
    ASSERT_TRUE(seen == "gone" || seen == "still") << seen;
    still += seen == "still";
  }
  EXPECT_EQ(still, 0) << "the run saw a marker the person had removed before letting the lock go";
  lines.say("end");
  const sandbox::Output o = out.get();
  EXPECT_EQ(o.code, 0) << o.stderr_text;
}

namespace {

// Pages each transaction writes besides its row, so that it spans more than a moment.
const std::string kPad =
    "with recursive c(x) as (select 1 union all select x + 1 from c where x < 16) "
    "insert into pad select randomblob(1000) from c";

// The person's program's 200 transactions on the database `db`, each reading the counter, adding a row
// with it and counting on: the first error's text, or empty.
std::string person_transactions(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return "cannot open";
  sqlite3_busy_timeout(h, 120000);
  std::string error;
  for (int i = 1; i <= kTransactions && error.empty(); ++i) {
    const std::string sql = "begin immediate; insert into t select 'person', " + std::to_string(i) +
                            ", n from counter; " + kPad + "; update counter set n = n + 1; commit;";
    char* err = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      error = err ? err : "error";
      sqlite3_exec(h, "rollback", nullptr, nullptr, nullptr);
    }
    sqlite3_free(err);
  }
  sqlite3_close(h);
  return error;
}

long long number(sqlite3* h, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  const long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

}  // namespace

// The person's program and a confined run each make 200 transactions on one database in SQLite's
// rollback-journal mode, at once, 5 times: every row of both is there, none twice, each counter value
// read by one transaction only, and neither side meets an error.
TEST_F(SharedLocks, SqliteInRollbackJournalModeLosesAndRepeatsNothing) {
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "rounds-" + std::to_string(round) + ".db";
    const fs::path db = app() / name;
    {
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(h,
                             "pragma journal_mode=delete; create table t (who text, i integer, n integer); "
                             "create table counter (n integer); insert into counter values (0); create table pad (b blob);",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(h);
    }
    Lines lines(workspace());
    // The run's script: a sqlite3 of its own for each transaction, as an agent's shell loop makes them.
    const std::string sql = "begin immediate; insert into t select 'run', $i, n from counter; " + kPad +
                            "; update counter set n = n + 1; commit;";
    const std::string words = "cd '" + app().native() + "' && echo ready > '" + lines.ready.native() + "' && read x < '" +
                              lines.go.native() + "'; e=0; i=0; while [ $i -lt " + std::to_string(kTransactions) +
                              " ]; do i=$((i+1)); /usr/bin/sqlite3 -cmd '.timeout 120000' " + name + " \"" + sql +
                              "\" || e=$((e+1)); done; echo \"errors=$e \"";
    auto out = std::async(std::launch::async, [this, words] { return by_rule(words); });
    ASSERT_EQ(lines.next(), "ready");
    // The person's program is a process of its own, which begins as the run does.
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(told[0]);
      const std::string error = person_transactions(db);
      (void)!::write(told[1], error.data(), error.size());
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(told[1]);
    lines.say("go");
    std::string person_error;
    char buf[512];
    for (ssize_t n; (n = ::read(told[0], buf, sizeof buf)) > 0;) person_error.append(buf, static_cast<std::size_t>(n));
    ::close(told[0]);
    ::waitpid(pid, nullptr, 0);
    const sandbox::Output o = out.get();
    EXPECT_EQ(person_error, "") << "the person's program met an error";
    EXPECT_TRUE(has(o.stdout_text, "errors=0 ")) << o.stdout_text << o.stderr_text;
    EXPECT_FALSE(has(o.stdout_text + o.stderr_text, "disk I/O error")) << o.stdout_text;

    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    EXPECT_EQ(number(h, "select count(*) from pragma_integrity_check where integrity_check = 'ok'"), 1);
    for (const char* who : {"person", "run"}) {
      EXPECT_EQ(number(h, std::string("select count(*) from t where who = '") + who + "'"), kTransactions) << who;
      EXPECT_EQ(number(h, std::string("select count(distinct i) from t where who = '") + who + "'"), kTransactions)
          << who;
    }
    EXPECT_EQ(number(h, "select n from counter"), 2 * kTransactions);
    EXPECT_EQ(number(h, "select count(distinct n) from t"), 2 * kTransactions);
    sqlite3_close(h);
    fs::remove(lines.ready);
    fs::remove(lines.go);
  }
}
