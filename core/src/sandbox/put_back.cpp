#include "sandbox/put_back.hpp"

#include "sandbox/machinery.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// Names tried for the run's version of a file that changed during the run, before it is given up.
constexpr int kMostKeptNames = 100;
// Entries of a folder the card named that are copied, and entries looked through for what is not
// kept: past them the folder is not put back.
constexpr std::size_t kMostEntries = 10000;
// Paths named in the sentence of what was not kept; the rest are counted.
constexpr std::size_t kMostNamed = 5;

bool write_full(int fd, const char* buf, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

int open_file_at(int dir, const fs::path& name, struct stat& st) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool same_bytes_fd(int a, int b) {
  struct stat sa {}, sb {};
  if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::array<char, 65536> x{}, y{};
  for (;;) {
    const ssize_t n = read_full(a, x.data(), x.size()), m = read_full(b, y.data(), y.size());
    if (n < 0 || m < 0 || n != m || !std::equal(x.begin(), x.begin() + n, y.begin())) return false;
    if (n == 0) return true;
  }
}

// A name of its own for a new entry beside `base`.
std::string temp_name(const fs::path& base) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = base.native() + ".tolvet-";
  for (int i = 0; i < 6; ++i) name += kLetters[gen() % (sizeof kLetters - 1)];
  return name;
}

// A new file of `dir` beside `base` holding the bytes of the open file `in` from its start, with
// `mode`, flushed to disk, so that a rename can put it in place whole. Its name, or none.
std::optional<std::string> temp_in(int dir, const fs::path& base, int in, mode_t mode) {
  if (::lseek(in, 0, SEEK_SET) != 0) return std::nullopt;
  for (int tries = 0; tries < kMostKeptNames; ++tries) {
    std::string name = temp_name(base);
    UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno == EEXIST) continue;
    if (!out) return std::nullopt;
    if (::fchmod(out.get(), mode) == 0 && copy_bytes(in, out.get(), UINTMAX_MAX) && ::fsync(out.get()) == 0) return name;
    ::unlinkat(dir, name.c_str(), 0);
    return std::nullopt;
  }
  return std::nullopt;
}

// Gives the entry `tmp` of `dir` the name `target` when no entry has it yet; false when one has, or
// on an error (`errno` says which).
bool name_new_at(int dir, const std::string& tmp, const fs::path& target, bool folder) {
  if (::renameat2(dir, tmp.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (!folder) {
    // A file system that cannot rename without replacing: a new link never replaces either.
    if (::linkat(dir, tmp.c_str(), dir, target.c_str(), 0) != 0) return false;
    ::unlinkat(dir, tmp.c_str(), 0);
    return true;
  }
  // A rename replaces no entry but an empty folder, which nothing is lost with.
  struct stat st {};
  if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(dir, tmp.c_str(), dir, target.c_str()) == 0;
}

// Removes the entry `name` of `dir` with all it holds, no link followed.
void remove_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
      for (const std::string& n : names) remove_at(::dirfd(d), n);
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

std::string changed_line(const fs::path& real, const std::optional<fs::path>& beside) {
  const std::string head = real.native() + " changed outside the command while it ran and was left as it is; the command's version of it ";
  return beside ? head + "is kept beside it as " + beside->native() : head + "could not be kept";
}

// Names the entry `tmp` of `dir` (the run's version of `name`) by the first free `kept_name`: the
// sentence that says so.
std::string keep_tmp_beside(int dir, const fs::path& dir_path, const fs::path& name, const std::string& tmp, bool folder) {
  for (int n = 1; n <= kMostKeptNames; ++n) {
    const fs::path beside = kept_name(dir_path / name, n);
    if (name_new_at(dir, tmp, beside.filename(), folder)) return changed_line(dir_path / name, beside);
  }
  remove_at(dir, tmp);
  return changed_line(dir_path / name, std::nullopt);
}

std::string moved_line(const fs::path& folder, const fs::path& real) {
  return folder.native() + " was moved or replaced while the command ran, so what the command left in " + real.native() +
         " was not kept";
}

// Puts the staged `copy` (a regular file) at `name` of the open folder `dir` (at `dir_path`).
void put_file_at(int dir, const fs::path& dir_path, const fs::path& name, const fs::path& copy, const fs::path& was,
                 NotKept& out) {
  const fs::path real = dir_path / name;
  struct stat cst {};
  UniqueFd in(open_file(copy, cst));
  if (!in) return;
  const bool made = was.empty();
  struct stat rst {};
  const bool real_is_file = ::fstatat(dir, name.c_str(), &rst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(rst.st_mode);
  const mode_t mode = real_is_file ? rst.st_mode & 07777 : cst.st_mode & 0777;
  const auto tmp = temp_in(dir, name, in.get(), mode);
  if (!tmp) {
    out.said.push_back("what the command left in " + real.native() + " could not be saved");
    return;
  }
  // The real file as it was staged (or still missing) takes the run's version; checked once the
  // version is ready beside it, right before the rename.
  if (made) {
    if (name_new_at(dir, *tmp, name, false)) return;
  } else {
    struct stat st {};
    UniqueFd now(open_file_at(dir, name, st)), then(open_file(was, st));
    if (same_bytes_fd(now.get(), then.get()) && ::renameat(dir, tmp->c_str(), dir, name.c_str()) == 0) return;
  }
  // Someone else changed it meanwhile: theirs stays, the run's is kept beside it.
  out.said.push_back(keep_tmp_beside(dir, dir_path, name, *tmp, false));
}

// Copies the plain files and folders of the staged folder `from` into the open folder `to` (at the
// real place `real`): never a link, a hidden entry, a launcher or what would make a folder a
// repository, each of which goes to `dropped`. False on an error or past `kMostEntries`.
bool copy_plain(const fs::path& from, int to, const fs::path& real, std::vector<fs::path>& dropped, std::size_t& count) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return false;
  std::sort(entries.begin(), entries.end());
  for (const fs::path& e : entries) {
    if (++count > kMostEntries) return false;
    const std::string name = e.filename().native();
    struct stat st {};
    if (::lstat(e.c_str(), &st) != 0) return false;
    if (home_machinery(name) || arms_a_repository(to, name) || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
      dropped.push_back(real / name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0) return false;
      UniqueFd sub(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || !copy_plain(e, sub.get(), real / name, dropped, count)) return false;
      if (::fchmod(sub.get(), st.st_mode & 07777) != 0) return false;
      continue;
    }
    struct stat in_st {};
    UniqueFd in(open_file(e, in_st));
    UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!in || !out || !copy_bytes(in.get(), out.get(), UINTMAX_MAX) || ::fchmod(out.get(), in_st.st_mode & 07777) != 0)
      return false;
  }
  return true;
}

// Puts the staged folder `from` at `name` of the open folder `dir` (at `dir_path`) with the plain
// files and folders it holds, made beside the name first and then given it.
void put_folder_at(int dir, const fs::path& dir_path, const fs::path& name, const fs::path& from, NotKept& out) {
  const fs::path real = dir_path / name;
  std::string tmp;
  for (int tries = 0; tries < kMostKeptNames && tmp.empty(); ++tries) {
    std::string t = temp_name(name);
    if (::mkdirat(dir, t.c_str(), 0700) == 0) tmp = std::move(t);
    else if (errno != EEXIST) break;
  }
  if (tmp.empty()) {
    out.said.push_back("what the command left in " + real.native() + " could not be saved");
    return;
  }
  UniqueFd to(::openat(dir, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::size_t count = 0;
  std::vector<fs::path> dropped;
  struct stat st {};
  if (!to || !copy_plain(from, to.get(), real, dropped, count) || ::lstat(from.c_str(), &st) != 0 ||
      ::fchmod(to.get(), st.st_mode & 07777) != 0) {
    remove_at(dir, tmp);
    out.said.push_back("what the command left in " + real.native() + " could not be saved");
    return;
  }
  out.paths.insert(out.paths.end(), dropped.begin(), dropped.end());
  if (name_new_at(dir, tmp, name, true)) return;
  out.said.push_back(keep_tmp_beside(dir, dir_path, name, tmp, true));
}

// Adds to `paths` what the run made in the staged folder `copy` (standing for `real`) that no path
// of `below` is or lies on the way to: each such entry once, not what it holds.
void sweep(const fs::path& copy, const fs::path& real, const std::vector<fs::path>& below, std::vector<fs::path>& paths) {
  std::error_code ec;
  std::size_t looked_at = 0;
  for (fs::recursive_directory_iterator it(copy, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (++looked_at > kMostEntries) break;
    const fs::path rel = it->path().lexically_relative(copy);
    const bool named = std::find(below.begin(), below.end(), rel) != below.end();
    const bool on_the_way =
        std::any_of(below.begin(), below.end(), [&](const fs::path& b) { return b != rel && within(b, rel); });
    if (named || !on_the_way || it->is_symlink(ec)) {
      if (!named) paths.push_back(real / rel);
      it.disable_recursion_pending();
    }
  }
}

}  // namespace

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

int open_file(const fs::path& p, struct stat& st) { return open_file_at(AT_FDCWD, p, st); }

bool copy_bytes(int in, int out, std::uintmax_t most) {
  std::array<char, 65536> buf{};
  std::uintmax_t total = 0;
  for (ssize_t n; (n = read_full(in, buf.data(), buf.size())) != 0;) {
    if (n < 0 || (total += static_cast<std::uintmax_t>(n)) > most) return false;
    if (!write_full(out, buf.data(), static_cast<std::size_t>(n))) return false;
  }
  return true;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  struct stat st {};
  UniqueFd fa(open_file(a, st)), fb(open_file(b, st));
  return same_bytes_fd(fa.get(), fb.get());
}

HeldFolder::HeldFolder(fs::path real)
    : path_(std::move(real)), fd_(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}

bool HeldFolder::still_there() const {
  struct stat held {}, now {};
  return fd_ && ::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &now) == 0 && S_ISDIR(now.st_mode) &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

void put_file(const HeldFolder& folder, const fs::path& name, const fs::path& copy, const fs::path& was, NotKept& out) {
  if (!folder.still_there()) {
    out.said.push_back(moved_line(folder.path(), folder.path() / name));
    return;
  }
  put_file_at(folder.fd(), folder.path(), name, copy, was, out);
}

void put_named(const HeldFolder& folder, const fs::path& name, const fs::path& copy, const std::vector<fs::path>& below,
               NotKept& out) {
  struct stat cst {};
  if (::lstat(copy.c_str(), &cst) != 0) return;
  const fs::path real = folder.path() / name;
  if (below.empty() && !S_ISREG(cst.st_mode) && !S_ISDIR(cst.st_mode)) {
    out.said.push_back(real.native() + " was not made: only a file or a folder is made there");
    return;
  }
  if (!folder.still_there()) {
    out.said.push_back(moved_line(folder.path(), real));
    return;
  }
  if (below.empty()) {
    if (S_ISREG(cst.st_mode)) put_file_at(folder.fd(), folder.path(), name, copy, {}, out);
    else put_folder_at(folder.fd(), folder.path(), name, copy, out);
    return;
  }
  if (!S_ISDIR(cst.st_mode)) {
    out.paths.push_back(real);
    return;
  }
  sweep(copy, real, below, out.paths);
  for (const fs::path& rel : below) {
    // What the run made at the named path, through plain folders of its own.
    fs::path from = copy;
    bool plain = true;
    struct stat st {};
    for (const fs::path& part : rel) {
      from /= part;
      if (::lstat(from.c_str(), &st) != 0) {
        plain = false;
        break;
      }
      if (from != copy / rel && !S_ISDIR(st.st_mode)) {
        out.paths.push_back(real / from.lexically_relative(copy));
        plain = false;
        break;
      }
    }
    if (!plain) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      out.paths.push_back(real / rel);
      continue;
    }
    // The plain folders on its way in the person's folder: entered where there, made where missing,
    // never a link.
    UniqueFd at(::dup(folder.fd()));
    fs::path at_path = folder.path(), staged = copy.parent_path();
    std::vector<fs::path> way{name};
    for (const fs::path& part : rel.parent_path()) way.push_back(part);
    bool reached = static_cast<bool>(at);
    for (const fs::path& part : way) {
      staged /= part;
      struct stat sst {};
      const mode_t mode = ::lstat(staged.c_str(), &sst) == 0 ? sst.st_mode & 0777 : 0700;
      UniqueFd next(open_beneath_no_links(at.get(), part, O_PATH | O_DIRECTORY));
      if (!next && errno == ENOENT && (::mkdirat(at.get(), part.c_str(), mode) == 0 || errno == EEXIST))
        next.reset(open_beneath_no_links(at.get(), part, O_PATH | O_DIRECTORY));
      at_path /= part;
      if (!next) {
        out.said.push_back(real.native() + "/" + rel.native() + " was not kept: " + at_path.native() +
                           " is no plain folder now");
        reached = false;
        break;
      }
      at = std::move(next);
    }
    if (!reached) continue;
    if (S_ISREG(st.st_mode)) put_file_at(at.get(), at_path, rel.filename(), copy / rel, {}, out);
    else put_folder_at(at.get(), at_path, rel.filename(), copy / rel, out);
  }
}

std::string keep_beside(const HeldFolder& folder, const fs::path& name, int in, mode_t mode) {
  const fs::path real = folder.path() / name;
  if (!folder.still_there()) return moved_line(folder.path(), real);
  const auto tmp = temp_in(folder.fd(), name, in, mode);
  if (!tmp) return changed_line(real, std::nullopt);
  return keep_tmp_beside(folder.fd(), folder.path(), name, *tmp, false);
}

std::optional<std::string> not_kept_line(std::vector<fs::path> paths) {
  if (paths.empty()) return std::nullopt;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::string names;
  const std::size_t shown = std::min(paths.size(), kMostNamed);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) names += i + 1 == shown && shown == paths.size() ? " and " : ", ";
    names += paths[i].native();
  }
  if (shown < paths.size()) names += " and " + std::to_string(paths.size() - shown) + " more";
  return "what the command made at " + names + " was not kept: its approval puts back only what its card names";
}

}  // namespace tolvet::sandbox
