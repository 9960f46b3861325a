// Named saves of the whole village, loading one into the running engine, and the diagnostics file.
#include "desktop/data_home.hpp"
#include "base/files.hpp"
#include "store/time.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "tools/slugify.hpp"
#include "files/stream.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <sstream>

namespace tolvet {

namespace fs = std::filesystem;

namespace {

// Opens a save read-only and runs SQLite's quick check on it.
void check_save(const fs::path& file) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &st, nullptr);
    // quick_check answers with the single row "ok" or with rows describing problems, so the first
    // row is enough.
    if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      verdict = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      verdict = sqlite3_errmsg(raw);
    }
    sqlite3_finalize(st);
  } else {
    // SQLite usually hands back a connection even when opening fails, and it carries the fuller
    // message. That is also why the close below runs on both paths; closing null does nothing.
    verdict = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
  }
  sqlite3_close_v2(raw);
  // Messages from a failed open or step land in the verdict too, so this one comparison covers
  // every failure above.
  if (verdict != "ok") throw Error("that save is damaged", {verdict});
}

// Copies `from` into a new private file `to` (replacing any file there) and flushes it.
void copy_durably(const fs::path& from, const fs::path& to) {
  auto fail = [](int err) { return Error(std::generic_category().message(err), {}, err); };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw fail(errno);
  std::error_code ec;
  // Removing first and then creating with O_EXCL gives a new file with mode 0600, never one that
  // takes over an old file's permissions or follows a link. If the removal fails, the open fails
  // as well.
  fs::remove(to, ec);
  int out = ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(in);
    throw fail(err);
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked: of 65536 with 40000 written, the next round writes
    // 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  // Flushed before success is reported, because load puts this file in the database's place.
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  // Close can report a late write error; an earlier error takes precedence.
  if (::close(out) != 0 && !err) err = errno;
  // A partial copy is not left behind.
  if (err) {
    fs::remove(to, ec);
    throw fail(err);
  }
}

// The log and shared-memory files belong to the database file that is going away; beside a
// different file, SQLite could apply the old log to it. The caller must have closed its connection
// to that database first. Missing files are fine.
void remove_companions(const fs::path& database) {
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path p = database;
    p += suffix;
    fs::remove(p, ec);
  }
}

// The phones paired with this computer stay paired (and revoked ones stay revoked) whatever save
// is loaded: their rows come over from the village being replaced.
void keep_phones(Db& db, const fs::path& previous) {
  // Attached before the transaction opens and detached after it ends, since SQLite refuses to
  // detach inside one. On an exception, leaving the try block destroys the Tx before the handler
  // detaches.
  db.run("ATTACH DATABASE ? AS prev", previous.string());
  try {
    Tx tx(db);
    // The save's own rows go first: a phone revoked after the save was made would otherwise come
    // back as paired.
    db.exec("DELETE FROM main.devices; DELETE FROM main.pair_codes;");
    db.exec(
        "INSERT INTO main.devices(id, name, token_hash, created_at, last_seen, revoked_at, push_endpoint, "
        "push_p256dh, push_auth, passkey_id, passkey_key, passkey_rp, passkey_count, passkey_setup_until) "
        "SELECT id, name, token_hash, created_at, last_seen, revoked_at, push_endpoint, push_p256dh, push_auth, "
        "passkey_id, passkey_key, passkey_rp, passkey_count, passkey_setup_until FROM prev.devices");
    db.exec(
        "INSERT INTO main.pair_codes(code_hash, expires_at, used_at, face_id) "
        "SELECT code_hash, expires_at, used_at, face_id FROM prev.pair_codes");
    tx.commit();
  } catch (...) {
    db.exec("DETACH DATABASE prev");
    throw;
  }
  db.exec("DETACH DATABASE prev");
}

// Reads the whole file and joins its last n lines: with 200 lines and n = 150, it starts at index
// 50. A file that can't be read gives "(none)", an empty one an empty string.
std::string tail_lines(const fs::path& file, std::size_t n) {
  platform::InFile in(file);
  if (!in) return "(none)";
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (in.bad()) return "(none)";
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string system_version() {
  std::string pretty;
  platform::InFile os("/etc/os-release");
  std::string line;
  while (std::getline(os, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of "PRETTY_NAME="; one pair of surrounding double quotes is then
      // stripped.
      pretty = line.substr(12);
      if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') pretty = pretty.substr(1, pretty.size() - 2);
    }
  }
  utsname u{};
  // Either source may be missing; the separator appears only when both gave something.
  if (::uname(&u) == 0) pretty += (pretty.empty() ? "" : " · ") + std::string(u.sysname) + " " + u.release;
  return pretty;
}

fs::path logs_dir() {
  // Only an absolute path counts; a relative or empty value falls through to the default under the
  // home folder.
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') return fs::path(s) / "Tolvet" / "logs";
  if (auto h = platform::user_home()) return *h / ".local" / "state" / "Tolvet" / "logs";
  return {};
}

}  // namespace

// Writes the village to a stamped file in the saves folder, its slug cut to 40 characters, and
// returns the bare file name, which is the form load expects.
std::string Tolvet::save(std::string_view name) {
  std::string slug = tools::slugify(name);
  if (slug.size() > 40) slug.resize(40);
  std::string file = slug + "-" + db::stamp() + ".tolvet";
  db()->save_to(s_->paths.saves / file);
  return file;
}

void Tolvet::load(std::string_view name) {
  fs::path file = s_->paths.saves / std::string(name);
  std::error_code ec;
  // The name must be a plain file name, so that the path cannot lead out of the saves folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || !fs::is_regular_file(file, ec))
    throw Error("no such save");

  // Everything that can fail without touching the running village happens first.
  check_save(file);
  const fs::path database = s_->paths.database;
  // Placed beside the database, on the same file system, so the later rename swaps it in as one
  // step.
  fs::path incoming = database;
  incoming += ".loading";
  auto drop_incoming = [&] {
    std::error_code ignore;
    fs::remove(incoming, ignore);
  };
  fs::path previous;
  try {
    copy_durably(file, incoming);
    fs::path backups = backups_dir(database);
    fs::create_directories(backups, ec);
    if (ec) throw Error(ec.message(), {}, ec.value());
    previous = backups / ("before-load-" + db::stamp() + ".sqlite");
  } catch (...) {
    drop_incoming();
    throw;
  }

  // The start-up's copy reads the file that is about to be replaced.
  wait_for_daily_copy();
  // Agents are stopped and their tasks joined before the connection is taken below: an ending task
  // may still need db(), and would wait for it while this thread waited for the task.
  stop_all();
  despawn_all();
  try {
    // Held until the try block ends, so no other user of db() meets the connection while it is
    // switched between files.
    auto g = db();
    // Comes before the file is touched: this copy is both the source of the phones' rows and the
    // way back if the save won't open.
    g->save_to(previous);
    *g = Db::open_memory();
    // The connection has just been switched to an in-memory database, which closes the old file,
    // so its companions can go.
    remove_companions(database);
    fs::rename(incoming, database, ec);
    // The rename didn't happen, so the old database file is still in its place and is opened
    // again.
    if (ec) {
      *g = Db::open(database);
      throw Error("couldn't load the save", {ec.message()}, ec.value());
    }
    try {
      // The loaded file gets its own connection and becomes the engine's only after it has opened
      // and taken over the phones.
      Db loaded = Db::open(database);
      keep_phones(loaded, previous);
      *g = std::move(loaded);
    } catch (const std::exception& e) {
      // Put the village that was running back in place.
      *g = Db::open_memory();
      remove_companions(database);
      try {
        copy_durably(previous, database);
      } catch (const std::exception&) {
      }
      *g = Db::open(database);
      throw Error::wrap("couldn't load the save", e);
    }
  } catch (...) {
    // After a successful rename there is nothing left to remove, and this does nothing.
    drop_incoming();
    // The village that was running is in place again: its agents go back to work.
    try {
      spawn_all();
    } catch (const std::exception&) {
    }
    throw;
  }
  // Cleared before spawning, since spawn_agent takes each handle's first state from halted().
  set_halted(false);
  spawn_all();
  // Asked again after the swap, as the loaded village may already be at its limit; spending equal
  // to the budget halts too.
  auto [spent, budget] = budget_now();
  if (spent >= budget) halt();
  emit(ev::Reloaded{});
}

std::string Tolvet::write_diagnostics() {
  Settings s = settings();
  Json view = Settings::view(s, s_->paths.settings);
  std::string version = system_version();
  std::vector<std::string> agents, phones;
  {
    // The block returns the connection before budget_now is called.
    auto g = db();
    for (const auto& a : g->agents(false)) agents.push_back(a.slug + " (" + a.model + ")");
    // Revoked phones are left out. Of the push endpoint, only whether there is one is reported.
    auto st = g->prepare("SELECT name, last_seen, push_endpoint FROM devices WHERE revoked_at IS NULL ORDER BY id");
    while (st.step()) {
      auto seen = st.opt_text(1);
      phones.push_back(st.text(0) + " · seen " + (seen ? "Some(\"" + *seen + "\")" : std::string("None")) +
                       " · push " + (st.is_null(2) ? "false" : "true"));
    }
  }
  auto [spent, budget] = budget_now();
  auto join = [](const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
  };
  fs::path logs = logs_dir();
  // A hook that isn't set reads as false.
  bool installed = hooks().service_installed ? hooks().service_installed() : false;
  bool running = hooks().service_running ? hooks().service_running() : false;
  std::string text = fmt::format(
      "Wendle diagnostics · {}\nversion 0.2.8\n{}\nsettings (no keys): {}\nservice: installed {} running {}\n"
      "budget: ${:.4f} of ${:.2f} · halted {}\nagents: {}\nphones: {}\n\n--- service.log ---\n{}\n\n"
      "--- tunnel.log ---\n{}\n",
      db::now(), version, view.dump(2), installed, running, spent, budget, halted(), join(agents, ", "),
      phones.empty() ? std::string("none") : join(phones, "; "), tail_lines(logs / "service.log", 150),
      tail_lines(logs / "tunnel.log", 150));

  fs::path folder = s_->paths.home;
  if (auto home = platform::user_home()) {
    std::error_code ec;
    // The desktop is used only when that folder exists; otherwise the file goes to the engine's
    // home folder.
    if (fs::is_directory(*home / "Desktop", ec)) folder = *home / "Desktop";
  }
  fs::path out = folder / ("tolvet-diagnostics-" + db::stamp() + ".txt");
  platform::OutFile f(out);
  f << text;
  // Closed before the check, so an error in writing out buffered text is noticed as well.
  f.close();
  if (!f) throw Error("couldn't write the diagnostics file", {out.string()});
  return out.string();
}

}  // namespace tolvet
