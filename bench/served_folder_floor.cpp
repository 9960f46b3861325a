// A minimal passthrough on libfuse's low-level interface: the floor of the served folder's figures.
#include "served_folder_floor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace bench {

namespace {

// The values index both `counts` and `kNames`, so a new kind goes before `kKinds` and its name at
// the same place in `kNames`.
enum Kind { kLookup, kForget, kGetattr, kSetattr, kReadlink, kMkdir, kUnlink, kRmdir, kSymlink, kRename, kCreate,
            kRead, kWrite, kFlush, kReaddir, kReaddirplus, kStatfs, kOpen, kOpendir, kFsync, kKinds };
constexpr const char* kNames[kKinds] = {"LOOKUP", "FORGET", "GETATTR", "SETATTR", "READLINK", "MKDIR", "UNLINK",
                                        "RMDIR", "SYMLINK", "RENAME", "CREATE", "READ", "WRITE", "FLUSH",
                                        "READDIR", "READDIRPLUS", "STATFS", "OPEN", "OPENDIR", "FSYNC"};

// One file the kernel knows. The descriptor stays open until the last lookup is forgotten, so a
// large tree costs one open file per entry. Nothing closes it when the struct is destroyed:
// `State::forget` or the destructor of `Passthrough` must.
struct Inode {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t lookups = 0;
};

// The held descriptors are `O_PATH`, which refuse reading, writing, `fchmod` and `ftruncate`.
// Opening or changing the file by this path reaches the same inode, whatever its name is by then.
std::string proc(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

struct Passthrough::State {
  std::filesystem::path at;
  fuse_session* session = nullptr;
  std::thread loop;
  // Guards `nodes`, `by_inode`, `next` and the lookup counts, which the loop's threads share.
  // `counts` is atomic and needs no lock.
  std::mutex lock;
  std::unordered_map<fuse_ino_t, std::unique_ptr<Inode>> nodes;
  // Finds the id already given to a file, so two hard links share one id. The open descriptor
  // keeps the inode number from being reused while it is listed here. The root is not entered.
  std::map<std::pair<dev_t, ino_t>, fuse_ino_t> by_inode;
  // Starts at 2 because `FUSE_ROOT_ID` is 1. Ids only go up and are not given out again, so the
  // generation in the replies can stay 0.
  fuse_ino_t next = 2;
  std::array<std::atomic<std::uint64_t>, kKinds> counts{};

  // An unknown id gives -1, which makes the system call that follows fail and its error go to the
  // kernel.
  int fd_of(fuse_ino_t ino) {
    std::lock_guard g(lock);
    const auto it = nodes.find(ino);
    return it == nodes.end() ? -1 : it->second->fd;
  }
  // The entry `name` of `parent` for the kernel, a lookup counted.
  int entry(fuse_ino_t parent, const char* name, fuse_entry_param& e) {
    const int dir = fd_of(parent);
    // The disk is touched before the lock is taken, so lookups run side by side. `O_NOFOLLOW`
    // opens a symbolic link itself, not its target.
    const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    e = fuse_entry_param{};
    if (::fstatat(fd, "", &e.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0) {
      ::close(fd);
      return errno;
    }
    std::lock_guard g(lock);
    // Two threads may open the same new file at once; the second finds the pair listed and closes
    // its own descriptor. Example: the first file gets id 2 and `next` becomes 3; another hard
    // link to it gets 2 again, with `lookups` at 2.
    auto [it, made] = by_inode.try_emplace({e.attr.st_dev, e.attr.st_ino}, next);
    if (made) {
      auto n = std::make_unique<Inode>();
      n->fd = fd;
      n->dev = e.attr.st_dev;
      n->ino = e.attr.st_ino;
      nodes.emplace(next++, std::move(n));
    } else {
      ::close(fd);
    }
    // The kernel gives back one lookup for each entry it was sent, so this must rise once per
    // entry replied, for known files too.
    ++nodes.at(it->second)->lookups;
    e.ino = it->second;
    // In seconds, one day: within it the kernel can answer from its own cache without asking
    // again.
    e.entry_timeout = e.attr_timeout = 86400;
    return 0;
  }
  void forget(fuse_ino_t ino, std::uint64_t count) {
    std::lock_guard g(lock);
    const auto it = nodes.find(ino);
    if (it == nodes.end() || ino == FUSE_ROOT_ID) return;
    // The subtraction is capped, so the unsigned count cannot wrap below zero. With 3 lookups,
    // forgetting 2 leaves 1 and the file stays; forgetting 1 more reaches 0 and it is dropped.
    if ((it->second->lookups -= std::min(count, it->second->lookups)) > 0) return;
    ::close(it->second->fd);
    by_inode.erase({it->second->dev, it->second->ino});
    nodes.erase(it);
  }
};

namespace {

using State = Passthrough::State;
State& of(fuse_req_t req) { return *static_cast<State*>(fuse_req_userdata(req)); }
// Called first in each handler, since the reply frees `req`. Relaxed order is enough for plain
// totals.
void count(fuse_req_t req, Kind k) { of(req).counts[k].fetch_add(1, std::memory_order_relaxed); }

// Shared by the calls that make a new name: the kernel expects the new entry in the answer, which
// counts as a lookup of it.
void reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e{};
  if (const int err = of(req).entry(parent, name, e)) return (void)fuse_reply_err(req, err);
  fuse_reply_entry(req, &e);
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  count(req, kLookup);
  fuse_entry_param e{};
  const int err = of(req).entry(parent, name, e);
  if (err == ENOENT) {
    // An entry with inode 0 and a timeout tells the kernel to remember that the name is absent,
    // where a plain `ENOENT` would be asked again each time.
    e = fuse_entry_param{};
    e.entry_timeout = 86400;
    return (void)fuse_reply_entry(req, &e);
  }
  if (err) return (void)fuse_reply_err(req, err);
  fuse_reply_entry(req, &e);
}

void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t n) {
  count(req, kForget);
  of(req).forget(ino, n);
  fuse_reply_none(req);
}

void forget_multi(fuse_req_t req, std::size_t n, fuse_forget_data* list) {
  // One request is counted however many files it names: a batch of 50 adds 1 here and forgets 50.
  count(req, kForget);
  for (std::size_t i = 0; i < n; ++i) of(req).forget(list[i].ino, list[i].nlookup);
  fuse_reply_none(req);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  count(req, kGetattr);
  struct stat st {};
  if (::fstatat(of(req).fd_of(ino), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0)
    return (void)fuse_reply_err(req, errno);
  fuse_reply_attr(req, &st, 86400);
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  count(req, kSetattr);
  const std::string at = proc(of(req).fd_of(ino));
  if ((to_set & FUSE_SET_ATTR_MODE) && ::chmod(at.c_str(), attr->st_mode) < 0) return (void)fuse_reply_err(req, errno);
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (::truncate(at.c_str(), attr->st_size) < 0) return (void)fuse_reply_err(req, errno);
  }
  // Set after the size, because truncating changes the modification time itself. `UTIME_OMIT`
  // leaves alone whichever time was not asked for.
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW)) {
    struct timespec tv[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME) tv[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME) tv[1] = attr->st_mtim;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) tv[0] = {0, UTIME_NOW};
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) tv[1] = {0, UTIME_NOW};
    if (::utimensat(AT_FDCWD, at.c_str(), tv, 0) < 0) return (void)fuse_reply_err(req, errno);
  }
  // Replies with the attributes as they now are on the disk; this also adds one to the `GETATTR`
  // count.
  getattr(req, ino, nullptr);
}

void readlink(fuse_req_t req, fuse_ino_t ino) {
  count(req, kReadlink);
  // One byte more than is read, as `readlinkat` does not end the text with a zero.
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(of(req).fd_of(ino), "", buf, PATH_MAX);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  buf[n] = 0;
  fuse_reply_readlink(req, buf);
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  count(req, kMkdir);
  if (::mkdirat(of(req).fd_of(parent), name, mode) < 0) return (void)fuse_reply_err(req, errno);
  reply_entry(req, parent, name);
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  count(req, kUnlink);
  fuse_reply_err(req, ::unlinkat(of(req).fd_of(parent), name, 0) < 0 ? errno : 0);
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  count(req, kRmdir);
  fuse_reply_err(req, ::unlinkat(of(req).fd_of(parent), name, AT_REMOVEDIR) < 0 ? errno : 0);
}

void symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  count(req, kSymlink);
  if (::symlinkat(target, of(req).fd_of(parent), name) < 0) return (void)fuse_reply_err(req, errno);
  reply_entry(req, parent, name);
}

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t to, const char* newname, unsigned flags) {
  count(req, kRename);
  State& s = of(req);
  // No table needs changing: files are kept by device and inode, not by name, and the descriptors
  // follow the move.
  fuse_reply_err(req, ::renameat2(s.fd_of(parent), name, s.fd_of(to), newname, flags) < 0 ? errno : 0);
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  count(req, kCreate);
  // Opened with the caller's flags so that `O_EXCL` and `O_TRUNC` take effect, then closed, since
  // reads and writes open the file by its id.
  const int fd = ::openat(of(req).fd_of(parent), name, (fi->flags | O_CREAT | O_CLOEXEC) & ~O_DIRECT, mode);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  ::close(fd);
  fuse_entry_param e{};
  if (const int err = of(req).entry(parent, name, e)) return (void)fuse_reply_err(req, err);
  fi->fh = 0;
  fi->keep_cache = 1;
  fuse_reply_create(req, &e, fi);
}

void open(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  count(req, kOpen);
  // `ENOSYS` makes the kernel treat this open and later ones as successful without asking. So
  // there is no file handle to rely on, and `read` and `write_buf` open the file each time.
  fuse_reply_err(req, ENOSYS);
}

void opendir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  count(req, kOpendir);
  fuse_reply_err(req, ENOSYS);
}

void read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  count(req, kRead);
  const int fd = ::open(proc(of(req).fd_of(ino)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  // Describes the descriptor and offset instead of copying the bytes here, so libfuse may splice
  // them. The descriptor must stay open until the reply has been sent.
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = fd;
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
  ::close(fd);
}

void write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t off, fuse_file_info*) {
  count(req, kWrite);
  const int fd = ::open(proc(of(req).fd_of(ino)).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = fd;
  out.buf[0].pos = off;
  // The incoming data may be in memory or in a pipe; the copy handles both. It returns a negative
  // error number on failure, hence the sign change below.
  const ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  ::close(fd);
  if (n < 0) return (void)fuse_reply_err(req, static_cast<int>(-n));
  fuse_reply_write(req, static_cast<std::size_t>(n));
}

void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  count(req, kFlush);
  // Sent when a program closes a file; `write_buf` has already passed the data on, so nothing is
  // pending.
  fuse_reply_err(req, 0);
}

void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  count(req, kFsync);
  fuse_reply_err(req, 0);
}

void list(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, bool plus) {
  count(req, plus ? kReaddirplus : kReaddir);
  State& s = of(req);
  const int fd = ::openat(s.fd_of(ino), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  DIR* dir = ::fdopendir(fd);
  // `off` is the `d_off` sent with the last entry the kernel took; 0 means from the start.
  if (off) ::seekdir(dir, off);
  std::string buf(size, '\0');
  std::size_t used = 0;
  for (const dirent* d; (d = ::readdir(dir));) {
    const bool dot = !std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..");
    std::size_t took;
    if (plus) {
      fuse_entry_param e{};
      // The two dot entries carry no lookup, so they get only a type and inode 0. Another entry
      // that cannot be looked up, such as one removed meanwhile, is left out.
      if (dot) e.attr.st_mode = DTTOIF(d->d_type);
      else if (s.entry(ino, d->d_name, e)) continue;
      took = fuse_add_direntry_plus(req, buf.data() + used, size - used, d->d_name, &e, d->d_off);
      // The size needed is returned even when the entry does not fit and was not written. With
      // 4096 bytes, 4000 used and 120 needed, 120 > 96 ends the list. The lookup `entry` counted
      // is given back, as the kernel never sees that entry.
      if (took > size - used) {
        if (e.ino) s.forget(e.ino, 1);
        break;
      }
    } else {
      struct stat st {};
      st.st_ino = d->d_ino;
      st.st_mode = DTTOIF(d->d_type);
      took = fuse_add_direntry(req, buf.data() + used, size - used, d->d_name, &st, d->d_off);
      if (took > size - used) break;
    }
    used += took;
  }
  ::closedir(dir);
  // An empty buffer tells the kernel that the listing has ended.
  fuse_reply_buf(req, buf.data(), used);
}

void readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) { list(req, ino, size, off, false); }
void readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) { list(req, ino, size, off, true); }

void statfs(fuse_req_t req, fuse_ino_t ino) {
  count(req, kStatfs);
  struct statvfs st {};
  if (::fstatvfs(of(req).fd_of(ino), &st) < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_statfs(req, &st);
}

void init(void*, fuse_conn_info* conn) {
  for (const unsigned cap : {FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_READ, FUSE_CAP_SPLICE_MOVE, FUSE_CAP_AUTO_INVAL_DATA,
                             FUSE_CAP_READDIRPLUS, FUSE_CAP_READDIRPLUS_AUTO, FUSE_CAP_PARALLEL_DIROPS})
    if (conn->capable & cap) conn->want |= cap;
  // Without write-back each write reaches `write_buf` as it is made. Without atomic truncation the
  // kernel sends `O_TRUNC` as a `setattr` of the size, which is needed because `open` never acts
  // on flags.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ATOMIC_O_TRUNC);
}

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.init = init;
  ops.lookup = lookup;
  ops.forget = forget;
  ops.forget_multi = forget_multi;
  ops.getattr = getattr;
  ops.setattr = setattr;
  ops.readlink = readlink;
  ops.mkdir = mkdir;
  ops.unlink = unlink;
  ops.rmdir = rmdir;
  ops.symlink = symlink;
  ops.rename = rename;
  ops.create = create;
  ops.open = open;
  ops.opendir = opendir;
  ops.read = read;
  ops.write_buf = write_buf;
  ops.flush = flush;
  ops.fsync = fsync;
  ops.readdir = readdir;
  ops.readdirplus = readdirplus;
  ops.statfs = statfs;
  return ops;
}

}  // namespace

Passthrough::Passthrough(const std::filesystem::path& folder, const std::filesystem::path& at)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.at = at;
  auto root = std::make_unique<Inode>();
  root->fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The kernel holds the root without looking it up, and `forget` leaves it alone, so its
  // descriptor lasts as long as the mount.
  root->lookups = 1;
  if (root->fd < 0) throw std::runtime_error("cannot open " + folder.native());
  s.nodes.emplace(FUSE_ROOT_ID, std::move(root));
  char name[] = "floor";
  char opt[] = "-odefault_permissions,fsname=floor,noatime";
  char* argv[] = {name, opt, nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, argv);
  static const fuse_lowlevel_ops ops = operations();
  // `&s` comes back through `fuse_req_userdata` in `of`. The state lives on the heap behind
  // `state_`, so its address holds for the threads.
  s.session = fuse_session_new(&args, &ops, sizeof ops, &s);
  if (!s.session || fuse_session_mount(s.session, at.c_str()) != 0) throw std::runtime_error("cannot mount the floor");
  // The loop blocks until the session ends, so it has a thread of its own. It may run up to 64
  // handlers at once.
  s.loop = std::thread([&s] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_session_loop_mt(s.session, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
}

Passthrough::~Passthrough() {
  State& s = *state_;
  // The order matters: exit marks the loop to stop, unmounting wakes threads waiting for a
  // request, and joining waits for the handlers. Only then can the session and the descriptors
  // they use go.
  fuse_session_exit(s.session);
  fuse_session_unmount(s.session);
  if (s.loop.joinable()) s.loop.join();
  fuse_session_destroy(s.session);
  for (auto& [id, n] : s.nodes) ::close(n->fd);
}

std::map<std::string, std::uint64_t> Passthrough::requests() const {
  std::map<std::string, std::uint64_t> out;
  // Kinds with no request are given too, as 0, so a caller comparing two readings finds the same
  // keys in both.
  for (int k = 0; k < kKinds; ++k) out[kNames[k]] = state_->counts[k].load();
  return out;
}

}  // namespace bench
