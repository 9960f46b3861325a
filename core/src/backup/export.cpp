// Writing a backup archive of the data home.
#include "backup/export.hpp"
#include "files/stream.hpp"

#include "backup/file_source.hpp"
#include "backup/files.hpp"
#include "base/beneath.hpp"
#include "store/time.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "settings/toml_edit.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <sstream>

namespace tolvet::backup {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  platform::InFile in(p);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return in.bad() ? std::string() : ss.str();
}

// Runs the clean-up of the database copy on its own connection.
void strip_database_copy(const fs::path& copy) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto fail = [&](int code) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    int ext = db ? sqlite3_extended_errcode(db) : code;
    sqlite3_close_v2(db);
    return Error(msg, {}, ext);
  };
  if (rc != SQLITE_OK) throw fail(rc);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  rc = sqlite3_exec(db, "DELETE FROM devices; DELETE FROM pair_codes; VACUUM;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw fail(rc);
  rc = sqlite3_close(db);
  if (rc != SQLITE_OK) throw Error(sqlite3_errstr(rc), {}, rc);
}

// Removes the database copy and any companion SQLite left beside it, whatever happened.
struct CopyGuard {
  fs::path path;
  ~CopyGuard() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(path.native() + suffix), ec);
  }
};

// The earliest time a ZIP entry can carry, 1980-01-01 00:00:00 local time.
std::time_t zip_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class ArchiveWriter {
 public:
  // A new archive over the part file (`Open::truncate`), or the archive written there (`Open::again`).
  enum class Open { truncate, again };
  ArchiveWriter(const fs::path& part, const fs::path& destination, Open how = Open::truncate) {
    int code = 0;
    za_ = zip_open(part.c_str(), how == Open::truncate ? ZIP_TRUNCATE : 0, &code);
    if (!za_) {
      zip_error_t e;
      zip_error_init_with_code(&e, code);
      std::string why = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw Error("can't write " + destination.string(), {why});
    }
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter() {
    if (za_) zip_discard(za_);
  }

  // The text must stay alive until `finish`.
  void add_text(const std::string& name, const std::string& text) {
    zip_source_t* src = zip_source_buffer(za_, text.data(), text.size(), 0);
    if (!src) throw error();
    add(name, src);
  }

  // Gives the entry at `index` the text instead (which must stay alive until `finish`).
  void replace_text(zip_uint64_t index, const std::string& text) {
    zip_source_t* src = zip_source_buffer(za_, text.data(), text.size(), 0);
    if (!src) throw error();
    if (zip_file_replace(za_, index, src, 0) != 0) {
      zip_source_free(src);
      throw error();
    }
    if (zip_set_file_compression(za_, index, ZIP_CM_DEFLATE, 6) != 0) throw error();
    if (zip_file_set_mtime(za_, index, epoch_, 0) != 0) throw error();
  }

  void remove(zip_uint64_t index) {
    if (zip_delete(za_, index) != 0) throw error();
  }

  // Streamed from the file when the archive is finished.
  void add_file(const std::string& name, const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) throw Error::wrap("can't read " + file.string(), fs_error(ec));
    if (size >= kZip32Limit) throw Error(file.string() + " is too large for a backup (4 GiB or more)");
    zip_source_t* src = zip_source_file(za_, file.c_str(), 0, -1);
    if (!src) throw Error::wrap("can't read " + file.string(), error());
    add(name, src);
  }

  // Streamed, when the archive is finished, from the file `rel` beneath the folder open as `root`,
  // opened then without following a link; `read` says afterwards whether it was left out.
  zip_uint64_t add_listed(const std::string& name, int root, const fs::path& rel, FileRead& read) {
    if (read.listed_size >= kZip32Limit) throw Error(read.shown.string() + " is too large for a backup (4 GiB or more)");
    zip_source_t* src = file_source(za_, root, rel, read);
    if (!src) throw Error::wrap("can't read " + read.shown.string(), error());
    return add(name, src);
  }

  // Writes the archive. A file's own failure is the error, when one failed.
  void finish(const std::deque<FileRead>& reads) {
    if (zip_close(za_) != 0) {
      for (const FileRead& r : reads)
        if (r.error) throw *r.error;
      throw error();
    }
    za_ = nullptr;
  }

 private:
  Error error() const { return Error(zip_error_strerror(zip_get_error(za_))); }

  zip_uint64_t add(const std::string& name, zip_source_t* src) {
    zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      throw error();
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 6) != 0) throw error();
    if (zip_file_set_mtime(za_, i, epoch_, 0) != 0) throw error();
    return i;
  }

  ::zip* za_ = nullptr;
  std::time_t epoch_ = zip_epoch();
};

// Moves the finished part file onto the destination. Without replacing, a file there (one that
// appeared while the archive was written too) stays as it is.
void place(const fs::path& part, const fs::path& destination, Replace replace) {
  if (replace == Replace::yes) {
    std::error_code ec;
    fs::rename(part, destination, ec);
    if (ec) throw fs_error(ec);
    return;
  }
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a hard link refuses a file that is there just the same.
    if (::link(part.c_str(), destination.c_str()) == 0) {
      ::unlink(part.c_str());
      return;
    }
    err = errno;
  }
  if (err == EEXIST) throw Error("there's already a file at " + destination.string());
  throw fs_error(std::error_code(err, std::generic_category()));
}

// Where an export writes its part file, kept in the data home from before the part's first byte
// until the export ends, finished or failed: a start after a kill reads it to remove the part from
// the folder the person chose (`remove_leftovers`). Its text is the part's path, a NUL byte and the
// destination's path.
class PartRecord {
 public:
  PartRecord(fs::path record, const fs::path& part, const fs::path& destination) : record_(std::move(record)) {
    const std::string text = fs::absolute(part).native() + '\0' + fs::absolute(destination).native();
    int fd = ::open(record_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Error("can't write " + destination.string(), {std::strerror(errno)}, errno);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(record_.c_str());
        throw Error("can't write " + destination.string(), {std::strerror(err)}, err);
      }
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // On disk before the part file is made.
    flush_path(record_.parent_path());
  }
  PartRecord(const PartRecord&) = delete;
  PartRecord& operator=(const PartRecord&) = delete;
  ~PartRecord() {
    std::error_code ec;
    fs::remove(record_, ec);
  }

 private:
  fs::path record_;
};

// "can't read <path>" with the system's error `err`.
Error cant_read(const fs::path& path, int err) { return Error::wrap("can't read " + path.string(), errno_error(err)); }

// A regular file found by the walk.
struct Listed {
  std::string text;  // relative to the data home, "/" between components
  fs::path full;
  std::uint64_t size = 0;
};

bool went_away(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Lists the folder open as `dir`, at `path`, by descriptors: each folder below is opened from the
// one above it without following a link, so a folder swapped for a link meanwhile is never entered,
// and an entry that went away meanwhile is passed over.
void walk(const fs::path& home, const fs::path& path, int dir, std::vector<Listed>& out) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    const int err = errno;
    if (copy >= 0) ::close(copy);
    throw cant_read(path, err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (const int err = errno; err != 0) throw cant_read(path, err);
      return;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path full = path / name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (went_away(err)) continue;
      throw cant_read(full, err);
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        const int err = errno;
        if (went_away(err)) continue;
        throw cant_read(full, err);
      }
      walk(home, full, sub.get(), out);
    } else if (S_ISREG(st.st_mode)) {
      fs::path rel = full.lexically_relative(home);
      if (rel.empty() || *rel.begin() == "..") throw Error(full.string() + " is outside the data home");
      // A save still being written (or left by a kill) is no save.
      if (path == home / "saves" && is_copy_part(name)) continue;
      std::string text = utf8::lossy(rel.native());
      for (char& c : text)
        if (c == '\\') c = '/';
      out.push_back({std::move(text), full, static_cast<std::uint64_t>(st.st_size)});
    }
  }
}

// The regular files of a tree of the data home; the tree itself only when it is a real folder.
void list_tree(const fs::path& home, const fs::path& folder, std::vector<Listed>& out) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (went_away(err)) return;
    throw cant_read(folder, err);
  }
  walk(home, folder, dir.get(), out);
}

// Files that went away or changed kind between the listing and their reading were written as empty
// entries: the archive is written once more without them, its manifest counting only what it holds,
// and the export's answer names each.
void leave_out_gone(const fs::path& part, const fs::path& destination, const std::vector<Listed>& files,
                    const std::deque<FileRead>& reads, const std::vector<zip_uint64_t>& indexes, BackupInfo& info) {
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < reads.size(); ++i)
    if (reads[i].left_out) gone.push_back(i);
  if (gone.empty()) return;
  info.files -= gone.size();
  const std::string manifest = manifest_json(info);
  ArchiveWriter zip(part, destination, ArchiveWriter::Open::again);
  zip.replace_text(0, manifest);
  for (std::size_t i : gone) {
    zip.remove(indexes[i]);
    info.skipped.push_back("left out " + files[i].text + ": it was removed or replaced while the backup was written");
  }
  zip.finish({});
}

}  // namespace

std::string public_settings(const fs::path& settings) {
  try {
    auto doc = toml_edit::Document::parse(read_text(settings));
    for (const char* provider : {"anthropic", "openai"}) {
      if (doc.has_table({provider}))
        doc.remove({provider}, "api_key");
      else if (doc.table()[provider].is_array())
        doc.remove({}, provider);  // the array form of the table holds the key as its first value
    }
    doc.remove_table({"cloud"});
    // What leaves the computer is checked once more: a key the editor could not reach empties it.
    toml::table t = doc.table();
    for (const char* provider : {"anthropic", "openai"})
      if (t.at_path(std::string(provider) + ".api_key") || t[provider].is_array()) return {};
    if (t.contains("cloud")) return {};
    return doc.text();
  } catch (const std::exception&) {
    return {};
  }
}

void files_under(const fs::path& home, const fs::path& folder, std::vector<std::pair<std::string, fs::path>>& out) {
  std::vector<Listed> listed;
  list_tree(home, folder, listed);
  for (Listed& l : listed) out.emplace_back(std::move(l.text), std::move(l.full));
}

BackupInfo export_archive(const ExportSource& source, const fs::path& destination, bool workspaces,
                          Replace replace) {
  // Exports that start in the same second keep apart by the counter.
  static std::atomic<unsigned> serial{0};
  const std::string name =
      ".export-" + stamp() + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  CopyGuard copy{source.home / (name + ".sqlite")};
  source.copy_database(copy.path);
  strip_database_copy(copy.path);

  BackupInfo info;
  info.villages = source.villages();
  info.agents = source.agents();

  std::vector<Listed> files;
  for (std::string_view tree : kTrees) {
    if (tree == "workspaces" && !workspaces) continue;
    list_tree(source.home, source.home / tree, files);
  }
  // Each file is read beneath the data home, by descriptor.
  const UniqueFd home(::open(source.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) throw cant_read(source.home, errno);
  if (source.listed) source.listed();

  info.format = kFormat;
  info.version = kVersion;
  info.created_at = db::now();
  info.app_version = kAppVersion;
  info.files = files.size();
  info.bytes = 0;
  info.workspaces = workspaces;

  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throw fs_error(ec);
  }
  fs::path part = destination;
  part.replace_extension("wendle-part");
  const PartRecord record(source.home / (name + std::string(kPartRecordSuffix)), part, destination);
  remove_export_parts(part);
  // The part file is private from its first byte; the writer keeps its mode when it replaces it.
  int fd = ::open(part.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error("can't write " + destination.string(), {std::strerror(errno)}, errno);
  ::close(fd);

  const std::string manifest = manifest_json(info);
  const std::string settings = public_settings(source.settings);
  try {
    std::deque<FileRead> reads;
    std::vector<zip_uint64_t> indexes;
    {
      ArchiveWriter zip(part, destination);
      zip.add_text("manifest.json", manifest);
      zip.add_text("settings.toml", settings);
      zip.add_file("tolvet.sqlite", copy.path);
      for (const Listed& f : files) {
        FileRead& read = reads.emplace_back();
        read.shown = f.full;
        read.listed_size = f.size;
        indexes.push_back(zip.add_listed("files/" + f.text, home.get(), f.full.lexically_relative(source.home), read));
      }
      zip.finish(reads);
    }
    leave_out_gone(part, destination, files, reads, indexes, info);
    flush_path(part);
    place(part, destination, replace);
  } catch (...) {
    remove_export_parts(part);
    throw;
  }
  flush_path(destination.parent_path());
  info.bytes = fs::file_size(destination, ec);
  if (ec) throw fs_error(ec);
  return info;
}

}  // namespace tolvet::backup
