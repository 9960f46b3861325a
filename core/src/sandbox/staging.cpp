#include "sandbox/staging.hpp"

#include "sandbox/precheck.hpp"
#include "sandbox/refusals.hpp"

#include "desktop/data_home.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// Files past this size are bound on their own rather than copied for every run that names them: what
// programs save by a rename are settings files, far smaller.
constexpr std::uintmax_t kMostStaged = 4u << 20;

// Names tried for the run's version of a file that changed during the run, before it is given up.
constexpr int kMostKeptNames = 100;

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads up to `n` bytes; fewer only at the end of the file. -1 on an error.
ssize_t read_full(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_full(int fd, const char* buf, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Opens a regular file to read, never through a link nor waiting on a pipe; its status in `st`.
int open_file(const fs::path& p, struct stat& st) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether two regular files hold the same bytes, read piece by piece: no more than the smaller of
// them is read. False when either is missing, no regular file, or cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  Fd fa(open_file(a, sa)), fb(open_file(b, sb));
  if (fa.fd < 0 || fb.fd < 0 || sa.st_size != sb.st_size) return false;
  std::array<char, 65536> x{}, y{};
  for (;;) {
    const ssize_t n = read_full(fa.fd, x.data(), x.size()), m = read_full(fb.fd, y.data(), y.size());
    if (n < 0 || m < 0 || n != m || !std::equal(x.begin(), x.begin() + n, y.begin())) return false;
    if (n == 0) return true;
  }
}

// Copies the open file `in` into `out`, at most `most` bytes; false past them or on an error.
bool copy_bytes(int in, int out, std::uintmax_t most) {
  std::array<char, 65536> buf{};
  std::uintmax_t total = 0;
  for (ssize_t n; (n = read_full(in, buf.data(), buf.size())) != 0;) {
    if (n < 0 || (total += static_cast<std::uintmax_t>(n)) > most) return false;
    if (!write_full(out, buf.data(), static_cast<std::size_t>(n))) return false;
  }
  return true;
}

// Makes `to` anew with `from`'s bytes and mode, as long as `from` holds at most `kMostStaged`.
bool copy_new(const fs::path& from, const fs::path& to) {
  struct stat st {};
  Fd in(open_file(from, st));
  if (in.fd < 0) return false;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.fd < 0) return false;
  return copy_bytes(in.fd, out.fd, kMostStaged) && ::fchmod(out.fd, st.st_mode & 07777) == 0;
}

// Writes the bytes of the open file `in`, from its start, to a new temporary file beside `target`
// with `mode`, flushed to disk, so that a rename can put it in place whole. Its path, or none.
std::optional<fs::path> temp_beside(int in, const fs::path& target, mode_t mode) {
  if (::lseek(in, 0, SEEK_SET) != 0) return std::nullopt;
  std::string tmp = target.native() + ".tolvet-XXXXXX";
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.fd < 0) return std::nullopt;
  const bool ok = ::fchmod(out.fd, mode) == 0 && copy_bytes(in, out.fd, UINTMAX_MAX) && ::fsync(out.fd) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return fs::path(tmp);
}

std::optional<fs::path> temp_beside(const fs::path& copy, const fs::path& target, mode_t mode) {
  struct stat st {};
  Fd in(open_file(copy, st));
  if (in.fd < 0) return std::nullopt;
  return temp_beside(in.fd, target, mode);
}

// Gives `tmp` the name `target` when no entry has it yet; false when one has, or on an error.
bool name_new(const fs::path& tmp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename without replacing: a new link never replaces either.
  if (::link(tmp.c_str(), target.c_str()) != 0) return false;
  ::unlink(tmp.c_str());
  return true;
}

// Keeps the run's version of `real`, written to `tmp` (none where it could not be), beside it under
// the first free `kept_name` when the real file changed outside the run: the sentence that says so,
// for the command's result.
std::string keep_beside(const std::optional<fs::path>& tmp, const fs::path& real) {
  bool kept = false;
  fs::path beside;
  for (int n = 1; tmp && n <= kMostKeptNames && !kept; ++n) kept = name_new(*tmp, beside = kept_name(real, n));
  if (kept)
    return real.native() + " changed outside the command while it ran and was left as it is; the command's "
                           "version of it is kept beside it as " + beside.native();
  if (tmp) ::unlink(tmp->c_str());
  return real.native() + " changed outside the command while it ran and was left as it is; the command's "
                         "version of it could not be kept";
}

// Gives the folder `tmp` the name `target` when no entry has it yet; false when one has, or on an
// error (`errno` says which).
bool name_new_folder(const fs::path& tmp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename without replacing: a rename replaces no entry but an empty
  // folder, which nothing is lost with.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(tmp.c_str(), target.c_str()) == 0;
}

// Copies the folder `from` with what it holds (folders, files and links; nothing else) to a new
// folder beside `target`, of the same modes, so that a rename can put it in place whole. Its path, or
// none.
std::optional<fs::path> tree_beside(const fs::path& from, const fs::path& target) {
  std::string tmp = target.native() + ".tolvet-XXXXXX";
  if (::mkdtemp(tmp.data()) == nullptr) return std::nullopt;
  const fs::path to(tmp);
  const auto give_up = [&] {
    std::error_code ec;
    fs::remove_all(to, ec);
    return std::nullopt;
  };
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end; it != end; it.increment(ec)) {
    if (ec) return give_up();
    const fs::path there = to / it->path().lexically_relative(from);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return give_up();
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(there.c_str(), 0700) != 0) return give_up();
    } else if (S_ISREG(st.st_mode)) {
      struct stat in_st {};
      Fd in(open_file(it->path(), in_st));
      Fd out(::open(there.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (in.fd < 0 || out.fd < 0 || !copy_bytes(in.fd, out.fd, UINTMAX_MAX) ||
          ::fchmod(out.fd, in_st.st_mode & 07777) != 0)
        return give_up();
    } else if (S_ISLNK(st.st_mode)) {
      const fs::path link = fs::read_symlink(it->path(), ec);
      if (ec || ::symlink(link.c_str(), there.c_str()) != 0) return give_up();
    }
  }
  if (ec) return give_up();
  // The folders' own modes last, once nothing more is made in them.
  for (fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ::chmod((to / it->path().lexically_relative(from)).c_str(), st.st_mode & 07777);
  }
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || ::chmod(to.c_str(), st.st_mode & 07777) != 0) return give_up();
  return to;
}

// Puts the folder the run made at a new name (`copy`) in its real place with what it holds: moved
// there when the two lie on one file system, else copied beside it first. Where something took the
// name meanwhile, it stays, and the run's folder is kept beside it. The sentence for the result, if
// any.
std::optional<std::string> put_tree(const fs::path& copy, const fs::path& real) {
  if (name_new_folder(copy, real)) return std::nullopt;
  fs::path from = copy;
  std::optional<fs::path> tmp;
  if (errno == EXDEV) {
    tmp = tree_beside(copy, real);
    if (!tmp) return "what the command left in " + real.native() + " could not be saved";
    if (name_new_folder(*tmp, real)) return std::nullopt;
    from = *tmp;
  }
  for (int n = 1; n <= kMostKeptNames; ++n) {
    const fs::path beside = kept_name(real, n);
    if (name_new_folder(from, beside))
      return real.native() + " changed outside the command while it ran and was left as it is; the command's "
                             "version of it is kept beside it as " + beside.native();
  }
  std::error_code ec;
  if (tmp) fs::remove_all(*tmp, ec);
  return real.native() + " changed outside the command while it ran and was left as it is; the command's "
                         "version of it could not be kept";
}

// A new folder of this run's in the data home's staging folder, mode 0700; none when there is no
// data home yet, or its staging folder is no folder of this user's.
std::optional<fs::path> make_run_folder() {
  const auto home = platform::data_home();
  if (!home || home->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path top = fs::canonical(*home, ec) / kStagingFolder;
  if (ec) return std::nullopt;
  if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string name = (top / "run-XXXXXX").native();
  if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
  return fs::path(name);
}

}  // namespace

fs::path kept_name(const fs::path& real, int n) {
  std::string name = real.filename().native() + ".from-agent";
  if (n > 1) name += "-" + std::to_string(n);
  return real.parent_path() / name;
}

Staging::Staging(std::vector<fs::path>& writable, const std::vector<fs::path>& shown, const std::vector<fs::path>& homes,
                 const std::vector<fs::path>& made, const std::vector<fs::path>& trees) {
  std::vector<fs::path> folders;
  for (const fs::path& w : writable) {
    std::error_code ec;
    if (fs::is_directory(w, ec)) folders.push_back(w);
  }
  // The index of the staging folder that stands in for `folder`, made on first use; none when the
  // folder cannot be staged.
  const auto stage = [&](const fs::path& folder) -> std::optional<std::size_t> {
    if (in_any(folder, folders) || in_any(folder, shown)) return std::nullopt;
    auto at = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.second == folder; });
    if (at != folders_.end()) return static_cast<std::size_t>(at - folders_.begin());
    if (root_.empty()) {
      auto r = make_run_folder();
      if (!r) return std::nullopt;
      root_ = *r;
    }
    const std::string i = std::to_string(folders_.size());
    const fs::path given = root_ / i, was = root_ / ("was-" + i);
    if (::mkdir(given.c_str(), 0700) != 0 || ::mkdir(was.c_str(), 0700) != 0) return std::nullopt;
    folders_.emplace_back(given, folder);
    return folders_.size() - 1;
  };
  const auto was_of = [&](std::size_t i, const fs::path& file) {
    return root_ / ("was-" + std::to_string(i)) / file.filename();
  };

  std::erase_if(writable, [&](const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !in_any(file, homes)) return false;
    if (const auto size = fs::file_size(file, ec); ec || size > kMostStaged) return false;
    const auto i = stage(file.parent_path());
    if (!i) return false;
    // What the run is given is copied from what was staged, so that the two are the same bytes even
    // when the real file changes meanwhile.
    const fs::path was = was_of(*i, file), copy = folders_[*i].first / file.filename();
    if (!copy_new(file, was) || !copy_new(was, copy)) {
      fs::remove(was, ec);
      fs::remove(copy, ec);
      return false;
    }
    files_.push_back({copy, was, file, false});
    return true;
  });
  // What stays bound on its own is held open, with its size and time of change as they are now.
  for (const fs::path& file : writable) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int fd = open_file(file, st);
    if (fd >= 0) bound_.push_back({file, fd, st.st_size, st.st_mtim});
  }
  for (const fs::path& file : made) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec)) || !in_any(file, homes) || file.filename().empty()) continue;
    if (!fs::is_directory(fs::symlink_status(file.parent_path(), ec))) continue;
    const bool tree = std::find(trees.begin(), trees.end(), file) != trees.end();
    if (const auto i = stage(file.parent_path())) files_.push_back({folders_[*i].first / file.filename(), {}, file, tree});
  }
}

Staging::~Staging() {
  for (const Bound& b : bound_) ::close(b.fd);
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::vector<std::string> Staging::copy_back() const {
  std::vector<std::string> said;
  for (const File& f : files_) {
    const bool made = f.was.empty();
    struct stat copy {};
    if (::lstat(f.copy.c_str(), &copy) != 0) continue;
    if (made && f.tree && S_ISDIR(copy.st_mode)) {
      if (auto line = put_tree(f.copy, f.real)) said.push_back(std::move(*line));
      continue;
    }
    if (!S_ISREG(copy.st_mode)) {
      // Only a file is made at a new name, or a folder where one may be: a link, or a folder where
      // none may be, stays in the staging folder.
      if (made && f.tree) said.push_back(f.real.native() + " was not made: only a file or a folder is made there");
      else if (made)
        said.push_back(why_refused(f.real, "").value_or(f.real.native() + " was not made: only a file is made there"));
      continue;
    }
    if (!made && same_bytes(f.copy, f.was)) continue;
    struct stat real {};
    const bool real_is_file = ::lstat(f.real.c_str(), &real) == 0 && S_ISREG(real.st_mode);
    const mode_t mode = real_is_file ? real.st_mode & 07777 : copy.st_mode & 0777;
    const auto tmp = temp_beside(f.copy, f.real, mode);
    if (!tmp) {
      said.push_back("what the command left in " + f.real.native() + " could not be saved");
      continue;
    }
    // The real file as it was staged (or still missing) takes the run's version; checked once the
    // version is ready beside it, right before the rename.
    if (made ? name_new(*tmp, f.real) : same_bytes(f.real, f.was) && ::rename(tmp->c_str(), f.real.c_str()) == 0)
      continue;
    // Someone else changed it meanwhile: theirs stays, the run's is kept beside it.
    said.push_back(keep_beside(*tmp, f.real));
  }
  // A file bound on its own that another file replaced during the run (a save by a rename): what the
  // run wrote went to the replaced file, read back through the descriptor held on it.
  for (const Bound& b : bound_) {
    struct stat now {}, held {};
    if (::fstat(b.fd, &held) != 0) continue;
    const bool same_file = ::lstat(b.real.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    const bool written = held.st_size != b.size || held.st_mtim.tv_sec != b.mtime.tv_sec ||
                         held.st_mtim.tv_nsec != b.mtime.tv_nsec;
    if (same_file || !written) continue;
    said.push_back(keep_beside(temp_beside(b.fd, b.real, held.st_mode & 07777), b.real));
  }
  return said;
}

void remove_staging_leftovers(const fs::path& data_home) {
  std::error_code ec;
  fs::remove_all(data_home / kStagingFolder, ec);
}

}  // namespace tolvet::sandbox
