// Writing a backup archive of the data home.
#include "backup/export.hpp"
#include "file_stream.hpp"

#include "backup/files.hpp"
#include "store/time.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "settings/toml_edit.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

namespace tolvet::backup {

namespace fs = std::filesystem;

namespace {

// Entries are written without ZIP64, so a file must stay below 4 GiB.
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;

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
  ArchiveWriter(const fs::path& part, const fs::path& destination) {
    int code = 0;
    za_ = zip_open(part.c_str(), ZIP_TRUNCATE, &code);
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

  void finish() {
    if (zip_close(za_) != 0) throw error();
    za_ = nullptr;
  }

 private:
  Error error() const { return Error(zip_error_strerror(zip_get_error(za_))); }

  void add(const std::string& name, zip_source_t* src) {
    zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      throw error();
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 6) != 0) throw error();
    if (zip_file_set_mtime(za_, i, epoch_, 0) != 0) throw error();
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

void walk(const fs::path& home, const fs::path& dir, std::vector<std::pair<std::string, fs::path>>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error::wrap("can't read " + dir.string(), fs_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error::wrap("can't read " + dir.string(), fs_error(ec));
    const fs::path& full = it->path();
    auto status = it->symlink_status(ec);
    if (ec) throw Error::wrap("can't read " + full.string(), fs_error(ec));
    if (fs::is_directory(status)) {
      walk(home, full, out);
    } else if (fs::is_regular_file(status)) {
      fs::path rel = full.lexically_relative(home);
      if (rel.empty() || *rel.begin() == "..") throw Error(full.string() + " is outside the data home");
      // A save still being written (or left by a kill) is no save.
      if (dir == home / "saves" && is_copy_part(full.filename().string())) continue;
      std::string text = utf8::lossy(rel.native());
      for (char& c : text)
        if (c == '\\') c = '/';
      out.emplace_back(std::move(text), full);
    }
  }
  if (ec) throw Error::wrap("can't read " + dir.string(), fs_error(ec));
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
  std::error_code ec;
  // The tree itself is taken only when it is a real folder: a link is not followed.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  walk(home, folder, out);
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

  std::vector<std::pair<std::string, fs::path>> files;
  for (std::string_view tree : kTrees) {
    if (tree == "workspaces" && !workspaces) continue;
    files_under(source.home, source.home / tree, files);
  }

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
    {
      ArchiveWriter zip(part, destination);
      zip.add_text("manifest.json", manifest);
      zip.add_text("settings.toml", settings);
      zip.add_file("tolvet.sqlite", copy.path);
      for (const auto& [rel, full] : files) zip.add_file("files/" + rel, full);
      zip.finish();
    }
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
