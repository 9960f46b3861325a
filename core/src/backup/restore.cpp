// Staging an archive for restore, and applying a staged restore at the next start.
#include "backup/backup.hpp"
#include "files/stream.hpp"

#include "backup/files.hpp"
#include "backup/zip.hpp"
#include "store/db.hpp"
#include "base/error.hpp"
#include "settings/settings.hpp"
#include "settings/vault.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

namespace tolvet::backup {

namespace fs = std::filesystem;

namespace {

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The bytes an unprivileged writer may still use on the file system of `dir`; none when unknown.
// A folder not made yet is asked about through the nearest folder above it that exists.
std::optional<std::uint64_t> free_bytes(fs::path dir) {
  for (int up = 0; up < 64 && !dir.empty(); ++up, dir = dir.parent_path()) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) == 0)
      return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    if (errno != ENOENT || dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw fs_error(ec);
}

void create_dirs_or_throw(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw fs_error(ec);
}

// A small file's text, or nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> read_small(const fs::path& p, std::uintmax_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec || size > limit) return std::nullopt;
  platform::InFile in(p);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  s.erase(0, std::min(s.find_first_not_of(ws), s.size()));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The components of an entry name, "/" and "\" both separating; nothing when the name is absolute
// or climbs out with "..". Empty and "." components are dropped.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive letter
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur == "..") return false;
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      cur += c;
    }
  }
  if (!flush()) return std::nullopt;
  return parts;
}

bool wanted(const std::vector<std::string>& parts) {
  if (parts.empty()) return false;
  if (parts.size() == 1)
    return parts[0] == "manifest.json" || parts[0] == "settings.toml" || parts[0] == "tolvet.sqlite";
  return parts[0] == "files";
}

class OutFile {
 public:
  explicit OutFile(const fs::path& p) : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw Error::wrap("can't write " + p.string(), errno_error(errno));
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw errno_error(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void finish() {
    if (::fsync(fd_) != 0) throw errno_error(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw errno_error(errno);
  }

 private:
  int fd_;
};

// Whether the staged manifest lets the workspaces tree take part; an unreadable one does.
bool workspaces_take_part(const fs::path& pending) {
  auto text = read_small(pending / "manifest.json", 4u << 20);
  if (!text) return true;
  try {
    return parse_manifest(*text).workspaces;
  } catch (const std::exception&) {
    return true;
  }
}

// The folder named by the marker: it must be a "replaced-" folder of this data home's backups.
fs::path marked_folder(const std::string& text, const fs::path& backups) {
  fs::path r = fs::path(trim(text)).lexically_normal();
  if (r.parent_path() != backups.lexically_normal() || !r.filename().string().starts_with("replaced-"))
    throw Error("the restore in progress names a folder outside backups/: " + r.string());
  return r;
}

// Writes the staged public settings into the current file. This computer keeps its own sandbox mode
// and provider addresses: an archive must not turn the sandbox off or send a stored key elsewhere.
void restore_settings(const fs::path& staged, const fs::path& current_file) {
  auto text = read_small(staged, 16u << 20);
  if (!text) return;
  Settings restored;
  try {
    restored = Settings::parse(*text);
  } catch (const std::exception&) {
    return;
  }
  Settings current;
  if (auto now = read_small(current_file, 16u << 20)) {
    try {
      current = Settings::parse(*now);
    } catch (const std::exception&) {
      current = Settings::defaults();
    }
  }
  restored.sandbox_mode = current.sandbox_mode;
  restored.openai.base_url = current.openai.base_url;
  restored.ollama.base_url = current.ollama.base_url;
  Settings::save_public(restored, current_file);
}

}  // namespace

fs::path pending_dir(const fs::path& home) { return home / "restore-pending"; }
fs::path staging_dir(const fs::path& home) { return home / "restore-pending.part"; }

void unpack_archive(const fs::path& archive, const fs::path& staging, const UnpackLimits& limits) {
  ArchiveReader zip(archive);
  std::uint64_t n = zip.count();
  if (n > limits.entries) throw Error("that backup has too many files to restore");
  // What the archive says it holds must fit on the disk before anything is written; what it really
  // inflates to is still bounded below, entry by entry.
  std::uint64_t declared = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string name = zip.name(i);
    auto parts = safe_components(name);
    if (!parts || name.back() == '/' || name.back() == '\\' || !wanted(*parts)) continue;
    declared += std::min(zip.declared_size(i), limits.entry_bytes);
    if (declared > limits.total_bytes) throw Error("that backup is too large to restore");
  }
  const auto free = limits.free_space ? limits.free_space(staging) : free_bytes(staging);
  if (free && declared > *free) throw Error("there isn't enough free disk space to restore that backup");
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string name = zip.name(i);
    auto parts = safe_components(name);
    if (!parts) throw Error("that backup has a file in a strange place");
    if (name.back() == '/' || name.back() == '\\') continue;
    if (!wanted(*parts)) continue;
    fs::path target = staging;
    for (const std::string& p : *parts) target /= p;
    create_dirs_or_throw(target.parent_path());
    OutFile out(target);
    zip.read(i, limits.entry_bytes, "that backup has a file too large to restore", [&](std::string_view piece) {
      total += piece.size();
      if (total > limits.total_bytes) throw Error("that backup is too large to restore");
      out.write(piece);
    });
    out.finish();
  }
}

void check_staged_database(const fs::path& database) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw Error("the backup has no village in it");
  }
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tolvets", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  std::int64_t count = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  std::string why = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) throw Error("the backup's village can't be read", {why});
  if (count == 0) throw Error("the backup's village is empty");
}

void move_aside(const fs::path& path, const fs::path& folder) {
  if (!exists_here(path)) return;
  std::string name = path.filename().string();
  fs::path target = folder / name;
  for (unsigned n = 1; exists_here(target); ++n) target = folder / (name + "." + std::to_string(n));
  rename_or_throw(path, target);
}

bool apply_staged_restore(const Paths& paths) {
  const fs::path pending = pending_dir(paths.home);
  const fs::path marker = pending / "applying";
  const fs::path staged_db = pending / "tolvet.sqlite";
  if (!exists_here(staged_db) && !exists_here(marker)) return false;

  std::vector<std::string_view> trees;
  bool with_workspaces = workspaces_take_part(pending);
  for (std::string_view t : kTrees)
    if (t != "workspaces" || with_workspaces) trees.push_back(t);

  const fs::path database = paths.database;
  const fs::path backups = backups_dir(database);
  auto move_database_aside = [&](const fs::path& into) {
    move_aside(database, into);
    move_aside(fs::path(database.native() + "-wal"), into);
    move_aside(fs::path(database.native() + "-shm"), into);
  };

  fs::path replaced;
  if (auto text = read_small(marker, 64u << 10)) {
    // An earlier start was interrupted: what it moved aside is already in this folder.
    replaced = marked_folder(*text, backups);
  } else {
    replaced = backups / ("replaced-" + stamp());
    create_dirs_or_throw(replaced);
    vault::write_private(marker, replaced.string());
    move_database_aside(replaced);
    for (std::string_view t : trees) move_aside(paths.home / t, replaced);
  }
  create_dirs_or_throw(replaced);

  for (std::string_view t : trees) {
    fs::path from = pending / "files" / t;
    fs::path to = paths.home / t;
    if (!is_real_dir(from)) {
      if (!exists_here(to)) create_dirs_or_throw(to);
      continue;
    }
    if (exists_here(to)) {
      std::error_code ec;
      if (is_real_dir(to) && fs::is_empty(to, ec) && !ec) {
        fs::remove(to, ec);
        if (ec) throw fs_error(ec);
      } else {
        move_aside(to, replaced);
      }
    }
    rename_or_throw(from, to);
  }

  restore_settings(pending / "settings.toml", paths.settings);

  if (exists_here(staged_db)) {
    move_database_aside(replaced);
    rename_or_throw(staged_db, database);
  }
  flush_path(paths.home);

  std::error_code ec;
  fs::remove_all(pending, ec);
  if (ec) throw fs_error(ec);
  return true;
}

}  // namespace tolvet::backup
