#define FUSE_USE_VERSION 312

#include "served_folder.hpp"

#include "fuse_mount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// Refusals kept of one run: enough to name what it reached for, never a list that grows with it.
constexpr std::size_t kMostRefusals = 32;
// Bytes of a file read to be shown rewritten (a repository's settings): one past it reads empty.
constexpr off_t kMostRewritten = 1 << 20;
// How long the kernel may keep what a lookup or an attribute call answered before asking again.
constexpr double kCacheSeconds = 1.0;

// Opens `rel` beneath the folder `root` with no link on the way, nor `..` out of it.
int open_beneath(int root, const char* rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

// The closing of a descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  bool own = true;
  ~Fd() {
    if (own && fd >= 0) ::close(fd);
  }
};

// An open file of the run's: its descriptor, or the text it reads in place of the file's own.
struct Handle {
  int fd = -1;
  std::optional<std::string> text;
  std::string path;  // a folder's, as the server was given it
};

}  // namespace

struct ServedFolder::State {
  fs::path folder;
  fs::path mount_point;
  bool writable = false;
  std::shared_ptr<const ServeRules> rules;
  int root = -1;
  struct fuse* fuse = nullptr;
  bool mounted = false;
  std::optional<AccountMount> account;  // made through fusermount3, for an ordinary account
  std::thread loop;
  mutable std::mutex lock;
  std::vector<ServedRefusal> refusals;

  static State& of_context() { return *static_cast<State*>(fuse_get_context()->private_data); }

  // The parts of a path the server is given ("/a/b" gives "a" and "b").
  static std::vector<std::string_view> parts_of(const char* path) {
    std::vector<std::string_view> parts;
    const std::string_view p(path);
    for (std::size_t start = 0; start < p.size();) {
      std::size_t end = p.find('/', start);
      if (end == std::string_view::npos) end = p.size();
      if (end > start) parts.push_back(p.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  }

  // The real path of an entry, for the refusals it is named in.
  fs::path real_path(const std::vector<std::string_view>& parts) const {
    fs::path p = folder;
    for (std::string_view part : parts) p /= std::string(part);
    return p;
  }

  void refused(const std::vector<std::string_view>& parts, Reach reach) {
    ServedRefusal r{real_path(parts), reach};
    std::lock_guard g(lock);
    if (refusals.size() >= kMostRefusals) return;
    if (std::find(refusals.begin(), refusals.end(), r) == refusals.end()) refusals.push_back(std::move(r));
  }

  // The folder that holds the entry at `parts` (not the root), opened beneath the root with no link
  // on the way; every folder on the way is one the run may see. Gives -errno on failure.
  int open_holder(const std::vector<std::string_view>& parts, Fd& dir) const {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::vector<std::string_view> way(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
      if (rules->reach(-1, way) == Reach::absent) return -ENOENT;
    }
    if (parts.size() == 1) {
      dir.fd = root;
      dir.own = false;
      return 0;
    }
    std::string rel;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i) rel += '/';
      rel += parts[i];
    }
    dir.fd = open_beneath(root, rel.c_str(), O_PATH | O_DIRECTORY);
    return dir.fd < 0 ? -errno : 0;
  }

  // Opens the holder of `path`'s entry and tells what the run may do with it: -errno when it may not
  // see it (or its folder), else 0 with `reach` set. The root is never an entry. Looking, not
  // changing, needs only whether the entry is there for the run, which its names decide: the
  // rules are then not asked to look at the folder.
  enum class For { looking, changing };
  int entry(const char* path, std::vector<std::string_view>& parts, Fd& dir, Reach& reach,
            For use = For::changing) const {
    parts = parts_of(path);
    if (parts.empty()) return -EACCES;
    if (const int e = open_holder(parts, dir); e < 0) return e;
    reach = rules->reach(use == For::looking ? -1 : dir.fd, parts);
    return reach == Reach::absent ? -ENOENT : 0;
  }

  // As `entry` for a change of the entry (making it, changing or removing it): refused unless the
  // folder is writable and the rules let the run write it. A refusal is kept, to be said.
  int change(const char* path, std::vector<std::string_view>& parts, Fd& dir) {
    parts = parts_of(path);
    if (!writable) return -EROFS;
    if (parts.empty()) return -EACCES;
    if (const int e = open_holder(parts, dir); e < 0) return e;
    const Reach reach = rules->reach(dir.fd, parts);
    if (reach == Reach::write) return 0;
    refused(parts, reach);
    return -EACCES;
  }

  // The text a rewritten file shows, from its real text; none when it is not one.
  std::optional<std::string> shown(const std::vector<std::string_view>& parts, int fd) const {
    if (!rules->rewritten(parts)) return std::nullopt;
    std::string real;
    char buf[65536];
    for (off_t at = 0; at < kMostRewritten;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      real.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    if (static_cast<off_t>(real.size()) >= kMostRewritten) return std::string();
    return rules->shown_text(parts, real);
  }
};

namespace {

using State = ServedFolder::State;

// Mode bits a run may give what it makes or changes: never set-user-id, nor set-group-id on a file.
mode_t kept_mode(mode_t mode, bool folder) {
  mode &= 07777 & ~static_cast<mode_t>(S_ISUID);
  if (!folder) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

// Changes the mode of what `fd` (opened O_PATH, no link) is, through its descriptor.
int chmod_fd(int fd, mode_t mode) {
  const std::string at = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(at.c_str(), mode) < 0 ? -errno : 0;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  State& s = State::of_context();
  if (fi && fi->fh) {
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    if (::fstat(h->fd, st) < 0) return -errno;
    if (h->text) st->st_size = static_cast<off_t>(h->text->size());
    return 0;
  }
  if (!path) return -EBADF;
  std::vector<std::string_view> parts = State::parts_of(path);
  if (parts.empty()) return ::fstat(s.root, st) < 0 ? -errno : 0;
  Fd dir;
  Reach reach{};
  if (const int e = s.entry(path, parts, dir, reach, State::For::looking); e < 0) return e;
  const std::string name(parts.back());
  if (::fstatat(dir.fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
  if (S_ISREG(st->st_mode) && s.rules->rewritten(parts)) {
    Fd file{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return -errno;
    if (auto text = s.shown(parts, file.fd)) st->st_size = static_cast<off_t>(text->size());
  }
  return 0;
}

int op_readlink(const char* path, char* buf, size_t size) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  Reach reach{};
  if (const int e = s.entry(path, parts, dir, reach, State::For::looking); e < 0) return e;
  if (size == 0) return -EINVAL;
  const ssize_t n = ::readlinkat(dir.fd, std::string(parts.back()).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int op_mknod(const char* path, mode_t mode, dev_t rdev) {
  State& s = State::of_context();
  // Devices are never made for a run.
  if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return -EPERM;
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  const std::string name(parts.back());
  if (::mknodat(dir.fd, name.c_str(), (mode & S_IFMT) | kept_mode(mode, false), rdev) < 0) return -errno;
  return 0;
}

int op_mkdir(const char* path, mode_t mode) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  const std::string name(parts.back());
  if (::mkdirat(dir.fd, name.c_str(), 0700) < 0) return -errno;
  // The mode asked for, the run's own mask already applied, not this program's.
  Fd made{::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (made.fd >= 0) chmod_fd(made.fd, kept_mode(mode, true));
  return 0;
}

int op_unlink(const char* path) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  return ::unlinkat(dir.fd, std::string(parts.back()).c_str(), 0) < 0 ? -errno : 0;
}

int op_rmdir(const char* path) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  return ::unlinkat(dir.fd, std::string(parts.back()).c_str(), AT_REMOVEDIR) < 0 ? -errno : 0;
}

int op_symlink(const char* target, const char* path) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  return ::symlinkat(target, dir.fd, std::string(parts.back()).c_str()) < 0 ? -errno : 0;
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  State& s = State::of_context();
  std::vector<std::string_view> from_parts, to_parts;
  Fd from_dir, to_dir;
  if (const int e = s.change(from, from_parts, from_dir); e < 0) return e;
  if (const int e = s.change(to, to_parts, to_dir); e < 0) return e;
  if (::renameat2(from_dir.fd, std::string(from_parts.back()).c_str(), to_dir.fd,
                  std::string(to_parts.back()).c_str(), flags) < 0)
    return -errno;
  return 0;
}

int op_link(const char* from, const char* to) {
  State& s = State::of_context();
  std::vector<std::string_view> from_parts, to_parts;
  Fd from_dir, to_dir;
  Reach reach{};
  if (const int e = s.entry(from, from_parts, from_dir, reach); e < 0) return e;
  // A second name is the same file: one the run may only read stays so under any name.
  if (reach != Reach::write) {
    s.refused(from_parts, reach);
    return -EACCES;
  }
  if (const int e = s.change(to, to_parts, to_dir); e < 0) return e;
  if (::linkat(from_dir.fd, std::string(from_parts.back()).c_str(), to_dir.fd, std::string(to_parts.back()).c_str(),
               0) < 0)
    return -errno;
  return 0;
}

// Opens the entry of `path` for a change of its attributes: never through a link.
int open_to_change(State& s, const char* path, Fd& file) {
  std::vector<std::string_view> parts = State::parts_of(path);
  if (parts.empty()) {
    if (!s.writable) return -EROFS;
    file.fd = ::fcntl(s.root, F_DUPFD_CLOEXEC, 0);
    return file.fd < 0 ? -errno : 0;
  }
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  file.fd = ::openat(dir.fd, std::string(parts.back()).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file.fd < 0) return -errno;
  struct stat st{};
  if (::fstat(file.fd, &st) < 0) return -errno;
  // A link's own attributes are not changed through the file system's calls that follow links.
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  State& s = State::of_context();
  if (fi && fi->fh) {
    if (!s.writable) return -EROFS;
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    struct stat st{};
    if (::fstat(h->fd, &st) < 0) return -errno;
    return ::fchmod(h->fd, kept_mode(mode, S_ISDIR(st.st_mode))) < 0 ? -errno : 0;
  }
  Fd file;
  if (const int e = open_to_change(s, path, file); e < 0) return e;
  struct stat st{};
  if (::fstat(file.fd, &st) < 0) return -errno;
  return chmod_fd(file.fd, kept_mode(mode, S_ISDIR(st.st_mode)));
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  State& s = State::of_context();
  Fd file;
  if (fi && fi->fh) {
    file.fd = reinterpret_cast<Handle*>(fi->fh)->fd;
    file.own = false;
  } else if (const int e = open_to_change(s, path, file); e < 0) {
    return e;
  }
  struct stat st{};
  if (::fstat(file.fd, &st) < 0) return -errno;
  // A run gives nothing away: what it changes stays the account's, in its group.
  const bool same = (uid == static_cast<uid_t>(-1) || uid == st.st_uid) &&
                    (gid == static_cast<gid_t>(-1) || gid == st.st_gid);
  return same ? 0 : -EPERM;
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  State& s = State::of_context();
  if (fi && fi->fh) {
    if (!s.writable) return -EROFS;
    return ::ftruncate(reinterpret_cast<Handle*>(fi->fh)->fd, size) < 0 ? -errno : 0;
  }
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  Fd file{::openat(dir.fd, std::string(parts.back()).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return -errno;
  return ::ftruncate(file.fd, size) < 0 ? -errno : 0;
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  State& s = State::of_context();
  if (fi && fi->fh) {
    if (!s.writable) return -EROFS;
    return ::futimens(reinterpret_cast<Handle*>(fi->fh)->fd, tv) < 0 ? -errno : 0;
  }
  std::vector<std::string_view> parts = State::parts_of(path);
  if (parts.empty()) {
    if (!s.writable) return -EROFS;
    return ::futimens(s.root, tv) < 0 ? -errno : 0;
  }
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  return ::utimensat(dir.fd, std::string(parts.back()).c_str(), tv, AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

int op_open(const char* path, fuse_file_info* fi) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  Reach reach{};
  const State::For use = writes(fi->flags) ? State::For::changing : State::For::looking;
  if (const int e = s.entry(path, parts, dir, reach, use); e < 0) return e;
  if (writes(fi->flags)) {
    if (!s.writable) return -EROFS;
    if (reach != Reach::write) {
      s.refused(parts, reach);
      return -EACCES;
    }
  }
  const int flags = (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_NOFOLLOW | O_CLOEXEC;
  auto h = std::make_unique<Handle>();
  h->fd = ::openat(dir.fd, std::string(parts.back()).c_str(), flags);
  if (h->fd < 0) return -errno;
  if (!writes(fi->flags)) h->text = s.shown(parts, h->fd);
  if (h->text) fi->direct_io = 1;
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  const std::string name(parts.back());
  auto h = std::make_unique<Handle>();
  const int flags = (fi->flags & ~(O_NOCTTY | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC;
  h->fd = ::openat(dir.fd, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (h->fd >= 0) {
    // The mode asked for, the run's own mask already applied, not this program's.
    ::fchmod(h->fd, kept_mode(mode, false));
  } else if (errno == EEXIST && (fi->flags & O_EXCL) == 0) {
    h->fd = ::openat(dir.fd, name.c_str(), flags);
  }
  if (h->fd < 0) return -errno;
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (h->text) {
    if (off < 0 || static_cast<std::size_t>(off) >= h->text->size()) return 0;
    const std::size_t n = std::min(size, h->text->size() - static_cast<std::size_t>(off));
    std::memcpy(buf, h->text->data() + off, n);
    return static_cast<int>(n);
  }
  const ssize_t n = ::pread(h->fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  const ssize_t n = ::pwrite(h->fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) {
  State& s = State::of_context();
  return ::fstatvfs(s.root, st) < 0 ? -errno : 0;
}

int op_release(const char*, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (h->fd >= 0) ::close(h->fd);
  delete h;
  return 0;
}

int op_fsync(const char*, int datasync, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  return (datasync ? ::fdatasync(h->fd) : ::fsync(h->fd)) < 0 ? -errno : 0;
}

int op_fallocate(const char*, int mode, off_t off, off_t len, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  return ::fallocate(h->fd, mode, off, len) < 0 ? -errno : 0;
}

off_t op_lseek(const char*, off_t off, int whence, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  const off_t at = ::lseek(h->fd, off, whence);
  return at < 0 ? -errno : at;
}

int op_opendir(const char* path, fuse_file_info* fi) {
  State& s = State::of_context();
  std::vector<std::string_view> parts = State::parts_of(path);
  auto h = std::make_unique<Handle>();
  if (parts.empty()) {
    h->fd = ::openat(s.root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    Fd dir;
    Reach reach{};
    if (const int e = s.entry(path, parts, dir, reach, State::For::looking); e < 0) return e;
    h->fd = ::openat(dir.fd, std::string(parts.back()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (h->fd < 0) return -errno;
  h->path = path;
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  return 0;
}

// Lists the folder whole at the first call, leaving out what the run may not see.
int op_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  State& s = State::of_context();
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  const int fd = ::fcntl(h->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return -errno;
  }
  ::rewinddir(d);
  std::vector<std::string_view> entry = State::parts_of(h->path.c_str());
  entry.emplace_back();
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") {
      entry.back() = name;
      if (s.rules->reach(::dirfd(d), entry) == Reach::absent) continue;
    }
    struct stat st{};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

void* op_init(fuse_conn_info*, fuse_config* cfg) {
  // The real inode numbers (git keeps them in its index), and no file renamed in place of one removed
  // while open: every call reaches the folder itself.
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->entry_timeout = kCacheSeconds;
  cfg->attr_timeout = kCacheSeconds;
  cfg->negative_timeout = kCacheSeconds;
  cfg->auto_cache = 1;
  return fuse_get_context()->private_data;
}

fuse_operations make_operations() {
  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_release;
  ops.init = op_init;
  ops.create = op_create;
  ops.utimens = op_utimens;
  ops.fallocate = op_fallocate;
  ops.lseek = op_lseek;
  return ops;
}

std::atomic<unsigned> served_count{0};

}  // namespace

ServedFolder::ServedFolder(const fs::path& folder, bool writable, std::shared_ptr<const ServeRules> rules,
                           const fs::path& under)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.folder = folder;
  s.writable = writable;
  s.rules = std::move(rules);
  s.root = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (s.root < 0) throw std::runtime_error("cannot open " + folder.native() + ": " + std::strerror(errno));
  std::error_code ec;
  fs::create_directories(under, ec);
  ::chmod(under.c_str(), 0700);
  s.mount_point = under / (std::to_string(::getpid()) + "-" + std::to_string(served_count.fetch_add(1)) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  if (!fs::create_directory(s.mount_point, ec)) {
    ::close(s.root);
    throw std::runtime_error("cannot make the mount point " + s.mount_point.native() + ": " + ec.message());
  }
  // Only this account reaches it (no allow_other), and the kernel checks each call against the
  // modes the folder's entries have. Root mounts it itself, at once, and what a killed program left
  // the next start takes off (`clear_served`). An ordinary account mounts through fusermount3, started
  // without copying this process, which also takes the mount away when this program ends, however it
  // ends; the file system is then served from the device it hands back.
  const std::string options = "default_permissions,fsname=tolvet-served,subtype=tolvet,noatime," +
                              std::string(writable ? "rw" : "ro");
  const auto cannot_mount = [&] {
    fs::remove(s.mount_point, ec);
    ::close(s.root);
    return std::runtime_error("this account cannot mount a FUSE file system (/dev/fuse, fusermount3) to serve " +
                              folder.native() + " through");
  };
  std::string where = s.mount_point.native();
  if (::geteuid() != 0) {
    s.account = mount_as_account(s.mount_point, options);
    if (!s.account) throw cannot_mount();
    where = "/dev/fd/" + std::to_string(s.account->device);
  }
  char name[] = "tolvet";
  std::string opt = "-o" + options;
  char* argv[] = {name, opt.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, argv);
  static const fuse_operations ops = make_operations();
  s.fuse = fuse_new(&args, &ops, sizeof ops, &s);
  fuse_opt_free_args(&args);
  if (!s.fuse || fuse_mount(s.fuse, where.c_str()) != 0) {
    const bool made = s.fuse != nullptr;
    if (made) fuse_destroy(s.fuse);
    if (s.account) {
      // Not taken by the file system, which takes a device only once it serves it.
      ::close(s.account->device);
      reap(*s.account);
    }
    if (!made) {
      fs::remove(s.mount_point, ec);
      ::close(s.root);
      throw std::runtime_error("this computer offers no FUSE file system to serve " + folder.native() + " through");
    }
    throw cannot_mount();
  }
  s.mounted = true;
  s.loop = std::thread([&s] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    fuse_loop_cfg_set_max_threads(cfg, 16);
    fuse_loop_mt(s.fuse, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
}

ServedFolder::~ServedFolder() {
  State& s = *state_;
  if (s.mounted) {
    fuse_exit(s.fuse);
    // The loop ends as the device says the mount is gone. fusermount3, which made an ordinary
    // account's mount, takes it off only where this program died: it is let go at once, and the
    // mount taken off through it.
    if (s.account) {
      let_go(*s.account);
      unmount(s.mount_point);
    } else {
      fuse_unmount(s.fuse);
    }
  }
  if (s.loop.joinable()) s.loop.join();
  fuse_destroy(s.fuse);
  if (s.account) reap(*s.account);
  std::error_code ec;
  fs::remove(s.mount_point, ec);
  if (s.root >= 0) ::close(s.root);
}

const fs::path& ServedFolder::mount_point() const { return state_->mount_point; }
const fs::path& ServedFolder::folder() const { return state_->folder; }

std::vector<ServedRefusal> ServedFolder::refusals() const {
  std::lock_guard g(state_->lock);
  return state_->refusals;
}

bool can_serve() {
  struct Nothing : ServeRules {
    Reach reach(int, const std::vector<std::string_view>&) const override { return Reach::read; }
  };
  static const bool can = [] {
    std::string t = (fs::temp_directory_path() / "tolvet-serve-probe-XXXXXX").native();
    if (!::mkdtemp(t.data())) return false;
    bool served = false;
    try {
      ServedFolder probe(t, false, std::make_shared<Nothing>(), fs::path(t) / "at");
      served = true;
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove_all(t, ec);
    return served;
  }();
  return can;
}

void clear_served(const fs::path& under) {
  std::error_code ec;
  std::vector<fs::path> points;
  for (fs::directory_iterator it(under, ec), end; !ec && it != end; it.increment(ec)) points.push_back(it->path());
  for (const fs::path& p : points) {
    unmount(p);
    fs::remove(p, ec);
  }
}

}  // namespace tolvet::platform
