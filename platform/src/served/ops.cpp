// The calls of a served folder's run as the kernel passes them on: each decided by the rules, then carried
// out on descriptors of the real folder, opened beneath it through no link.
#include "served/state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>

namespace tolvet::platform {

namespace {

using namespace serving;

using State = ServedFolder::State;

// Mode bits a run may give what it makes or changes: never set-user-id, nor set-group-id on a file.
mode_t kept_mode(mode_t mode, bool folder) {
  // The mask drops the file type bits as well as set-user-id; the sticky bit stays. For example
  // 0106755 becomes 02755 for a folder and 0755 for a file.
  mode &= 07777 & ~static_cast<mode_t>(S_ISUID);
  if (!folder) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

// Changes the mode of what `fd` (opened O_PATH, no link) is, through its descriptor.
int chmod_fd(int fd, mode_t mode) {
  // `fchmod` fails with EBADF on an O_PATH descriptor, so the change goes through the descriptor's
  // /proc link, which leads to the very entry held even if its name has since moved. It needs
  // /proc mounted.
  const std::string at = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(at.c_str(), mode) < 0 ? -errno : 0;
}

// An open file is answered from its handle, with no rule asked again; otherwise the path is
// resolved through `entry` and the attributes are taken of the name itself, a link not being
// followed.
int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  State& s = State::of_context();
  if (fi && fi->fh) {
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    if (::fstat(h->fd, st) < 0) return -errno;
    // The size has to be that of the text `op_read` serves, not of the file on the disk, or a
    // reader that trusts it would stop short or expect more.
    if (h->text) st->st_size = static_cast<off_t>(h->text->size());
    return 0;
  }
  // `op_init` allows null paths, so with neither a handle nor a path there is nothing to look at.
  if (!path) return -EBADF;
  std::vector<std::string_view> parts = State::parts_of(path);
  if (parts.empty()) return ::fstat(s.root, st) < 0 ? -errno : 0;
  Fd dir;
  // Starts as something other than `absent`, so the test below holds only where `entry` itself
  // found the entry hidden.
  Reach reach = Reach::write;
  if (const int e = s.entry(path, parts, dir, reach, State::For::looking); e < 0) {
    // A look for an entry there on the disk that the run is not shown is kept, to be said.
    struct stat real {};
    if (e == -ENOENT && reach == Reach::absent && dir.fd >= 0 &&
        ::fstatat(dir.fd, std::string(parts.back()).c_str(), &real, AT_SYMLINK_NOFOLLOW) == 0)
      s.refused(parts, Reach::absent, ServedRefusal::Tried::look);
    return e;
  }
  const std::string name(parts.back());
  if (::fstatat(dir.fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
  if (S_ISREG(st->st_mode) && s.rules->rewritten(parts)) {
    // O_NONBLOCK keeps the open from waiting if the name has become a pipe since the look above;
    // O_NOFOLLOW fails it if the name has become a link.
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
  // Without this, `size - 1` below would wrap round to the largest size there is.
  if (size == 0) return -EINVAL;
  // `readlinkat` writes no closing zero, so one byte is kept for it: with a `size` of 5, a target
  // `abcdef` comes back as `abcd`. A longer target is cut, not refused.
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
  // The type bits are put back beside the cleaned mode, since `kept_mode` strips them: S_IFREG
  // with 04644 is made as S_IFREG with 0644.
  if (::mknodat(dir.fd, name.c_str(), (mode & S_IFMT) | kept_mode(mode, false), rdev) < 0) return -errno;
  return 0;
}

int op_mkdir(const char* path, mode_t mode) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  const std::string name(parts.back());
  // Made open to the owner alone, so no other account can enter it before its real mode is set
  // below.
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
  // With no flags a folder is refused, and a link is removed itself, not what it leads to.
  return ::unlinkat(dir.fd, std::string(parts.back()).c_str(), 0) < 0 ? -errno : 0;
}

int op_rmdir(const char* path) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  // The disk decides whether the folder is empty, so entries the run is not shown still count: a
  // folder that lists as empty to the run can fail here with ENOTEMPTY.
  return ::unlinkat(dir.fd, std::string(parts.back()).c_str(), AT_REMOVEDIR) < 0 ? -errno : 0;
}

int op_symlink(const char* target, const char* path) {
  State& s = State::of_context();
  std::vector<std::string_view> parts;
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  // The rules get both the link's place and its target, before anything is made; the target is
  // then stored just as the run gave it.
  if (!s.rules->may_link(parts, target)) {
    s.refused(parts, Reach::write, ServedRefusal::Tried::link);
    return -EPERM;
  }
  return ::symlinkat(target, dir.fd, std::string(parts.back()).c_str()) < 0 ? -errno : 0;
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  State& s = State::of_context();
  // A whiteout would be a device in the person's folder.
  if (flags & RENAME_WHITEOUT) return -EINVAL;
  std::vector<std::string_view> from_parts, to_parts;
  Fd from_dir, to_dir;
  // Both ends must be ones the run may change, and both are asked before anything on the disk is
  // touched.
  if (const int e = s.change(from, from_parts, from_dir); e < 0) return e;
  if (const int e = s.change(to, to_parts, to_dir); e < 0) return e;
  // A move the rules keep is done by the run's own program as a copy and a removal, entry by entry.
  struct stat st {};
  // The rules are told whether a whole folder moves. If the look fails it counts as no folder, and
  // the rename below then reports the disk's own error.
  const bool folder = ::fstatat(from_dir.fd, std::string(from_parts.back()).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode);
  if (!s.rules->may_move(from_parts, to_parts, folder)) return -EXDEV;
  // The other flags go to the disk as they came, so RENAME_NOREPLACE is still checked and carried
  // out there in one step.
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
  // With no flags, a source that is a link gets a second name itself; the file it leads to does
  // not.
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
    // The folder's own root has no name in a parent to open. The caller gets a duplicate, so its
    // descriptor is separate from `s.root`, which the whole mount goes on using.
    file.fd = ::fcntl(s.root, F_DUPFD_CLOEXEC, 0);
    return file.fd < 0 ? -errno : 0;
  }
  Fd dir;
  if (const int e = s.change(path, parts, dir); e < 0) return e;
  // O_PATH needs no read or write permission on the entry, so a file of mode 0000 can still be
  // changed. With O_NOFOLLOW it opens a link itself instead of failing, which is why the type is
  // looked at next.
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
    // `fchmod` works on a descriptor opened only for reading, so the open having been allowed does
    // not show that a change is; that is asked here.
    if (!s.writable) return -EROFS;
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    struct stat st{};
    if (::fstat(h->fd, &st) < 0) return -errno;
    // The type comes from the descriptor, since `kept_mode` leaves set-group-id on a folder only.
    return ::fchmod(h->fd, kept_mode(mode, S_ISDIR(st.st_mode))) < 0 ? -errno : 0;
  }
  Fd file;
  if (const int e = open_to_change(s, path, file); e < 0) return e;
  struct stat st{};
  if (::fstat(file.fd, &st) < 0) return -errno;
  return chmod_fd(file.fd, kept_mode(mode, S_ISDIR(st.st_mode)));
}

// Changes no owner: it compares what is asked with what the entry has. An id of -1 means leave as
// it is, so (-1, the present group) gives 0 and another user's id gives -EPERM.
int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  State& s = State::of_context();
  Fd file;
  if (fi && fi->fh) {
    file.fd = reinterpret_cast<Handle*>(fi->fh)->fd;
    // The descriptor belongs to the open file's handle and must outlive this call, so `file` only
    // borrows it.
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
  // O_NONBLOCK makes the open of a pipe with no reader fail at once, where it would otherwise hold
  // up the thread that serves the call.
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
  // Sets a link's own times, which `open_to_change` would refuse with -ELOOP; so this call goes by
  // name in the folder instead.
  return ::utimensat(dir.fd, std::string(parts.back()).c_str(), tv, AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
}

// O_TRUNC counts as a write even with O_RDONLY, since Linux empties the file then too. O_RDONLY
// with O_APPEND is still a read.
bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

// Decides once, at the open, what the handle may do: `op_read` and `op_write` ask no rule again
// and rely on the descriptor's own access mode.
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
  // Making files is `op_create`'s work, so the flags for it are dropped here; O_TRUNC stays and
  // empties the file as it is opened.
  const int flags = (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_NOFOLLOW | O_CLOEXEC;
  auto h = std::make_unique<Handle>();
  h->fd = ::openat(dir.fd, std::string(parts.back()).c_str(), flags);
  if (h->fd < 0) return -errno;
  // The text is made once and kept with the handle, so reads at different offsets all come from
  // the same text, even if the file changes meanwhile. A handle opened for writing has none and
  // works on the real bytes.
  if (!writes(fi->flags)) h->text = s.shown(parts, h->fd);
  // Reads then go past the kernel's page cache, so neither cached pages nor a size the kernel
  // remembers from the real file can cut or mix the text shown.
  if (h->text) fi->direct_io = 1;
  // The handle now belongs to `fi->fh`, until `op_release` closes and deletes it.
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
  // O_EXCL tells a file made here from one already there: only the new one gets the mode asked
  // for. It starts as 0600, so other accounts cannot open it before that.
  h->fd = ::openat(dir.fd, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (h->fd >= 0) {
    // The mode asked for, the run's own mask already applied, not this program's.
    ::fchmod(h->fd, kept_mode(mode, false));
  } else if (errno == EEXIST && (fi->flags & O_EXCL) == 0) {
    // The file was there and the run did not insist on a new one, so it is opened as it stands,
    // its mode untouched. Where the run did ask for O_EXCL, EEXIST goes back to it below.
    h->fd = ::openat(dir.fd, name.c_str(), flags);
  }
  if (h->fd < 0) return -errno;
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (h->text) {
    // At or past the end is 0 bytes, the end of the file. This must come before the subtraction,
    // which would wrap for a larger offset. With 10 bytes of text, a read of 4096 at 8 gives 2.
    if (off < 0 || static_cast<std::size_t>(off) >= h->text->size()) return 0;
    const std::size_t n = std::min(size, h->text->size() - static_cast<std::size_t>(off));
    std::memcpy(buf, h->text->data() + off, n);
    return static_cast<int>(n);
  }
  // `pread` leaves the descriptor's position alone, so reads on one handle at the same time do not
  // disturb each other.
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
  // The figures are those of the disk that holds the root, whatever path was asked about.
  return ::fstatvfs(s.root, st) < 0 ? -errno : 0;
}

// Serves `releasedir` too, as `op_opendir` keeps the same kind of handle. Nothing may use `fi->fh`
// after it.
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
  // Moves the real descriptor's position, which `op_read` and `op_write` never use as they give
  // their own offsets. The result stays an `off_t`, since an int could not hold a place past 2
  // GiB.
  const off_t at = ::lseek(h->fd, off, whence);
  return at < 0 ? -errno : at;
}

int op_opendir(const char* path, fuse_file_info* fi) {
  State& s = State::of_context();
  std::vector<std::string_view> parts = State::parts_of(path);
  auto h = std::make_unique<Handle>();
  if (parts.empty()) {
    // Opened anew and not duplicated: a duplicate would share its place in the listing with
    // `s.root` and so with every other listing of the root.
    h->fd = ::openat(s.root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    Fd dir;
    Reach reach{};
    if (const int e = s.entry(path, parts, dir, reach, State::For::looking); e < 0) return e;
    h->fd = ::openat(dir.fd, std::string(parts.back()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (h->fd < 0) return -errno;
  // `op_readdir` may be given no path, and needs this one to ask the rules about each entry.
  h->path = path;
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  return 0;
}

// Lists the folder whole at the first call, leaving out what the run may not see.
int op_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  State& s = State::of_context();
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  // `closedir` closes the descriptor it was given, so it gets a duplicate and the handle keeps its
  // own. The two share one position, hence the rewind before reading, without which a second
  // listing would start at the end.
  const int fd = ::fcntl(h->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return -errno;
  }
  ::rewinddir(d);
  std::vector<std::string_view> entry = State::parts_of(h->path.c_str());
  // One slot for the entry's name, filled anew each time round: in `a/b`, the entry `c` is asked
  // about as a, b, c. The other parts are views into `h->path`, which the handle keeps alive.
  entry.emplace_back();
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") {
      entry.back() = name;
      // Only hidden entries are left out; one the run may read but not change is listed.
      if (s.rules->reach(::dirfd(d), entry) == Reach::absent) continue;
    }
    struct stat st{};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    // An offset of 0 tells libfuse that the whole listing comes in this one call, and it deals out
    // the pieces itself. A result other than 0 means it can take no more.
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
  // For this long the kernel may answer from what it remembers, so a change made to the real
  // folder outside the mount can show that much later.
  cfg->entry_timeout = kCacheSeconds;
  cfg->attr_timeout = kCacheSeconds;
  // A look for an entry the run is not shown always reaches the server, which keeps it to be said.
  cfg->negative_timeout = 0;
  // Pages the kernel kept of a file are dropped at its next open if its size or time of change
  // differs by then.
  cfg->auto_cache = 1;
  // What is returned becomes the context's private data for the calls that follow, so the same
  // pointer must be handed back.
  return fuse_get_context()->private_data;
}

// Members not set here stay null, and libfuse answers those calls itself; extended attributes, for
// one, are not supported.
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

}  // namespace

const fuse_operations& served_operations() {
  // Built at the first call, once even if several threads come together, and valid until the
  // program ends.
  static const fuse_operations ops = make_operations();
  return ops;
}

}  // namespace tolvet::platform
