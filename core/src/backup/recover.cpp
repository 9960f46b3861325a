// Replacing a damaged database with the newest sound daily copy.
#include "backup/backup.hpp"

#include "backup/files.hpp"
#include "store/db.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "files/entries.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tolvet::backup {

namespace fs = std::filesystem;

namespace {

// A read-only, immutable URI for a file: no journal, no lock and no "-wal" or "-shm" is made
// beside the copy being checked.
std::string immutable_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  // Escapes all but plain path characters, since a "?" or "#" would end the path within the URI
  // and a "%" would start an escape. The byte must be unsigned to index `hex`: 0xC3 gives hex[12]
  // and hex[3], so "%C3".
  for (unsigned char c : p.native()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?mode=ro&immutable=1";
}

// A copy that can't be opened, prepared or stepped counts as unsound, like one with faults. The
// first row is enough: quick_check answers a single "ok" or else rows of problems.
bool passes_quick_check(const fs::path& copy) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(immutable_uri(copy).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  bool ok = false;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* answer = sqlite3_column_text(st, 0);
      ok = answer && std::strcmp(reinterpret_cast<const char*>(answer), "ok") == 0;
    }
    sqlite3_finalize(st);
  }
  // Closed after a failed open as well, because SQLite usually hands back a handle even then.
  sqlite3_close_v2(db);
  return ok;
}

// The daily copies in "backups", oldest first.
std::vector<fs::path> daily_copies(const fs::path& backups) {
  std::vector<fs::path> out = platform::entries(backups, [](const fs::directory_entry& e) {
    const std::string name = e.path().filename().native();
    return utf8::lossy(name) == name && name.starts_with("daily-") && name.ends_with(".sqlite");
  });
  // Name order is age order only while the text after "daily-" sorts by date, so a change to that
  // naming would change which copy is chosen.
  std::sort(out.begin(), out.end());
  return out;
}

// Copies `from` to a new private file `to`, flushed to disk.
void copy_flushed(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Error::wrap("can't read " + from.string(), errno_error(errno));
  // O_EXCL refuses a name already taken, so the caller clears an old file first.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw Error::wrap("can't write " + to.string(), errno_error(err));
  }
  // Takes the errno by value, before the closes and the unlink can overwrite it.
  auto fail = [&](int err) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return errno_error(err);
  };
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(errno);
    if (n == 0) break;
    // A write may take fewer bytes than asked: if 40000 of 65536 go out, the next round writes the
    // other 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw fail(errno);
      done += w;
    }
  }
  // Without this, a power loss after the later rename could leave the database's name on a file
  // whose bytes never reached the disk.
  if (::fsync(out) != 0) throw fail(errno);
  ::close(in);
  // `fail` can't be used here, as it would close both descriptors a second time.
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    throw errno_error(err);
  }
}

}  // namespace

// Answers the file name of the copy put in place, or nothing when no copy is sound, in which case
// no file has been touched.
std::optional<std::string> recover_damaged_db(const Paths& paths) {
  const fs::path& database = paths.database;
  const fs::path backups = backups_dir(database);
  auto copies = daily_copies(backups);
  // Searching from the back tries the newest copy first and stops at the first sound one.
  auto chosen = std::find_if(copies.rbegin(), copies.rend(), passes_quick_check);
  if (chosen == copies.rend()) return std::nullopt;

  // The sound copy is in place beside the database, whole and on disk, before the damaged file
  // moves: whatever fails below, the damaged file goes back and there is never no database at all.
  fs::path incoming = database.native() + ".recovering";
  std::error_code ec;
  // An interrupted run may have left this file. If it can't be removed, copy_flushed fails on it
  // before the database is touched.
  fs::remove(incoming, ec);
  copy_flushed(*chosen, incoming);

  // Holds each original path with its new one, added only once the rename has succeeded, so `undo`
  // reverses just the moves that happened, last first.
  std::vector<std::pair<fs::path, fs::path>> moved;
  auto undo = [&] {
    std::error_code ignore;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) fs::rename(it->second, it->first, ignore);
    fs::remove(incoming, ignore);
  };
  try {
    fs::create_directories(backups, ec);
    if (ec) throw fs_error(ec);
    std::string base = "damaged-" + stamp();
    fs::path damaged = backups / (base + ".sqlite");
    // A rename would replace an existing file, so a taken name gets "-1", then "-2"; a dangling
    // link counts as taken.
    for (unsigned n = 1; fs::exists(fs::symlink_status(damaged, ec)); ++n)
      damaged = backups / (base + "-" + std::to_string(n) + ".sqlite");
    // The "-wal" and "-shm" files must leave with the database: SQLite could otherwise apply the
    // old log to the sound copy. They keep the same base name, so they still belong to the damaged
    // file.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path from = database.native() + suffix;
      if (*suffix && !fs::exists(fs::symlink_status(from, ec))) continue;
      fs::path to = damaged.native() + suffix;
      fs::rename(from, to, ec);
      if (ec) throw fs_error(ec);
      moved.emplace_back(from, to);
    }
    // This is the last step that can fail and be undone; `incoming` lies beside the database, so
    // the rename stays within one folder.
    fs::rename(incoming, database, ec);
    if (ec) throw fs_error(ec);
  } catch (...) {
    undo();
    throw;
  }
  // Both folders had entries changed, so both are flushed to make the renames last.
  flush_path(database.parent_path());
  flush_path(backups);
  return chosen->filename().string();
}

}  // namespace tolvet::backup
