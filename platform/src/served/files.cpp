// A run's open files in a served folder: making them, reading (in place of a rewritten file's text,
// its shown one), writing, and the locks taken through them on the real file. Where the kernel opens
// files itself (no open of this file system's own), its reads and writes come by inode and are
// served from a few real files held open; its locks from a real file per inode and lock owner.
#include "served/ops.hpp"

#include <sys/file.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tolvet::platform::serving {

namespace {

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

// Whether the kernel may keep the pages it holds of the file `n`, now `st`: where it has not changed
// since it was last opened.
bool unchanged(State& s, Node& n, const struct stat& st) {
  std::lock_guard g(s.nodes_lock);
  const bool same = n.size == st.st_size && n.mtime.tv_sec == st.st_mtim.tv_sec && n.mtime.tv_nsec == st.st_mtim.tv_nsec;
  n.size = st.st_size;
  n.mtime = st.st_mtim;
  return same;
}

// The open file's flags for the real file: never made here, never waiting (a FIFO or device), and
// never direct (the kernel itself reads and writes a file opened so past its pages, in pieces of any
// alignment).
int real_flags(int flags) {
  return (flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_DIRECT)) | O_CLOEXEC | O_NONBLOCK;
}

}  // namespace

namespace {

// Whether the held file `h` serves a read (or a write) of the run's under the rules `judged`.
bool fits(const Held& h, bool write, const void* judged) {
  return write ? h.write && h.judged == judged : h.readable;
}

// Keeps `h` among the files held, the last used last, for the entry `ino`: an earlier one of the
// entry's it stands for goes, and past the bound the one used longest ago, kept on where the names of
// its file are gone.
void use_held(State& s, fuse_ino_t ino, const std::shared_ptr<Held>& h, bool write) {
  std::shared_ptr<Held> out;
  {
    std::lock_guard g(s.files_lock);
    std::erase_if(s.held, [&](const std::shared_ptr<Held>& k) { return k->id == ino && (write || !k->write); });
    s.held.push_back(h);
    if (s.held.size() > kHeldFiles) {
      out = s.held.front();
      s.held.erase(s.held.begin());
    }
  }
  if (struct stat st {}; out && ::fstat(out->fd, &st) == 0 && st.st_nlink == 0) keep_file(s, out->id, out);
}

}  // namespace

std::shared_ptr<Held> hold(State& s, fuse_ino_t ino, bool write, int& err, Parts* now) {
  const void* judged = s.rules();
  std::shared_ptr<Held> h, kept;
  bool from_kept = false;
  {
    std::lock_guard g(s.files_lock);
    for (auto it = s.held.begin(); it != s.held.end(); ++it) {
      if ((*it)->id != ino) continue;
      // A file held for writing alone (made so, or one its owner may not read) is read through another.
      if (!fits(**it, write, judged)) {
        kept = *it;
        continue;
      }
      h = *it;
      s.held.erase(it);
      s.held.push_back(h);
      break;
    }
    if (const auto k = s.kept.find(ino); !h && !kept && k != s.kept.end()) {
      kept = k->second;
      from_kept = true;
    }
  }
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n) return err = ENOENT, nullptr;
  if (!h && kept) {
    // A file held already, or whose names went while it was held: the same real file, opened again
    // through the one held, never by a name (which may lead elsewhere now, or nowhere).
    if (fits(*kept, write, judged)) {
      h = kept;
    } else {
      h = std::make_shared<Held>();
      h->id = ino;
      h->write = write;
      h->judged = judged;
      const std::string path = proc_path(kept->fd);
      h->fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
      if (h->fd < 0 && write && errno == EACCES) {
        h->fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        h->readable = false;
      }
      if (h->fd < 0) return err = errno, nullptr;
      if (from_kept) keep_file(s, ino, h);
    }
    use_held(s, ino, h, write);
  }
  if (!h) {
    if (S_ISDIR(n->kind)) return err = EISDIR, nullptr;
    if (!S_ISREG(n->kind)) return err = EINVAL, nullptr;
    const Parts p = s.parts_of(*n);
    if (write) {
      // Judged as the open of a file for writing was: by the rules, on the file's own folder.
      if (const int e = s.way_seen(p.view); e < 0) return err = -e, nullptr;
      const std::shared_ptr<Node> dir = s.parent_of(*n);
      if (!dir) return err = ENOENT, nullptr;
      if (const int e = s.change(p.view, dir->fd); e < 0) return err = -e, nullptr;
    } else if (const int e = s.seen(p.view); e < 0) {
      return err = -e, nullptr;
    }
    Fd at;
    if (const int e = reach_node(s, *n, at); e < 0) return err = -e, nullptr;
    h = std::make_shared<Held>();
    h->id = ino;
    h->write = write;
    h->judged = judged;
    const std::string path = proc_path(at.fd);
    h->fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    // A file its owner may write and not read is written still.
    if (h->fd < 0 && write && errno == EACCES) {
      h->fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      h->readable = false;
    }
    if (h->fd < 0) return err = errno, nullptr;
    struct stat st {};
    if (::fstat(h->fd, &st) < 0) return err = errno, nullptr;
    if (!S_ISREG(st.st_mode) || !same_entry(*n, st, h->fd)) return err = ENOENT, nullptr;
    use_held(s, ino, h, write);
  }
  // Handed out only once where the file stands now lets the run.
  if (const int e = standing(s, *n, h->fd, write, h->place, now); e < 0) return err = -e, nullptr;
  return h;
}

void keep_held(State& s, fuse_ino_t ino, int fd) {
  auto h = std::make_shared<Held>();
  h->id = ino;
  h->fd = fd;
  const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  h->write = mode != O_RDONLY;
  h->readable = mode != O_WRONLY;
  h->judged = s.rules();
  {
    std::lock_guard g(s.files_lock);
    std::erase_if(s.held, [&](const std::shared_ptr<Held>& k) { return k->id == ino; });
  }
  use_held(s, ino, h, true);
}

std::shared_ptr<Held> held_now(State& s, fuse_ino_t ino) {
  std::lock_guard g(s.files_lock);
  for (const std::shared_ptr<Held>& h : s.held)
    if (h->id == ino) return h;
  const auto k = s.kept.find(ino);
  return k == s.kept.end() ? nullptr : k->second;
}

void let_go_of(State& s, fuse_ino_t ino) {
  std::lock_guard g(s.files_lock);
  std::erase_if(s.held, [&](const std::shared_ptr<Held>& k) { return k->id == ino; });
  s.kept.erase(ino);
  for (auto it = s.locked.begin(); it != s.locked.end();) {
    if (it->first.first == ino) it = s.locked.erase(it);
    else ++it;
  }
}

std::shared_ptr<const std::string> shown_of(State& s, Node& n, const std::vector<std::string_view>& parts,
                                            const struct stat& st, int fd, int at) {
  const ServeRules* rules = s.rules();
  if (!S_ISREG(st.st_mode) || !rules->rewritten(parts)) return nullptr;
  {
    std::lock_guard g(s.nodes_lock);
    const Node::Shown& k = n.shown;
    if (k.text && k.rules == rules && k.ino == st.st_ino && k.size == st.st_size &&
        k.mtime.tv_sec == st.st_mtim.tv_sec && k.mtime.tv_nsec == st.st_mtim.tv_nsec)
      return k.text;
  }
  Fd own;
  if (fd < 0) {
    own.fd = ::open(proc_path(at).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (own.fd < 0) return nullptr;
    fd = own.fd;
  }
  auto text = std::make_shared<const std::string>(s.shown(parts, fd).value_or(std::string()));
  std::lock_guard g(s.nodes_lock);
  n.shown = Node::Shown{text, rules, st.st_ino, st.st_size, st.st_mtim};
  return text;
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  State& s = of(req);
  // The kernel opens files itself from now on, and keeps their pages while they are unchanged.
  if (s.no_open) return (void)fuse_reply_err(req, ENOSYS);
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  const Parts p = s.parts_of(*n);
  const bool w = writes(fi->flags);
  if (w) {
    if (n->id == FUSE_ROOT_ID) return (void)fuse_reply_err(req, EISDIR);
    if (const int e = s.way_seen(p.view); e < 0) return (void)fuse_reply_err(req, -e);
    const Reach reach = s.rules()->reach(s.parent_of(*n)->fd, p.view);
    if (reach == Reach::absent) return (void)fuse_reply_err(req, ENOENT);
    if (!s.writable) return (void)fuse_reply_err(req, EROFS);
    if (reach != Reach::write) {
      s.refused(p.view, reach);
      return (void)fuse_reply_err(req, EACCES);
    }
  } else if (const int e = s.seen(p.view); e < 0) {
    return (void)fuse_reply_err(req, -e);
  }
  // Only a plain file is opened for a run: the kernel itself serves what it knows as a FIFO,
  // socket or device, and the entry held is the one the kernel was told of.
  if (S_ISDIR(n->kind)) return (void)fuse_reply_err(req, EISDIR);
  if (!S_ISREG(n->kind)) return (void)fuse_reply_err(req, ENXIO);
  // Opened by its name in its folder, never waiting (O_NONBLOCK), and refused where the name now
  // holds another entry than the file the kernel was told of.
  const std::shared_ptr<Node> dir = s.parent_of(*n);
  auto h = std::make_unique<Handle>();
  {
    std::string name;
    {
      std::lock_guard g(s.nodes_lock);
      name = n->name;
    }
    h->fd = ::openat(dir->fd, name.c_str(), (real_flags(fi->flags) | O_NOFOLLOW) & ~O_TRUNC);
  }
  if (h->fd < 0) return (void)fuse_reply_err(req, errno == ELOOP ? ENOENT : disk_error(s, errno));
  struct stat st {};
  if (::fstat(h->fd, &st) < 0) return (void)fuse_reply_err(req, errno);
  if (!same_entry(*n, st, h->fd)) return (void)fuse_reply_err(req, ENOENT);
  if (!S_ISREG(st.st_mode)) return (void)fuse_reply_err(req, ENXIO);
  // Emptied only once it is known to be the file the run opened.
  if ((fi->flags & O_TRUNC) && st.st_size != 0) {
    if (::ftruncate(h->fd, 0) < 0) return (void)fuse_reply_err(req, errno);
    st.st_size = 0;
  }
  if (!(fi->flags & O_NONBLOCK)) ::fcntl(h->fd, F_SETFL, ::fcntl(h->fd, F_GETFL) & ~O_NONBLOCK);
  if (!w) h->text = s.shown(p.view, h->fd);
  if (h->text) fi->direct_io = 1;
  else fi->keep_cache = unchanged(s, *n, st) ? 1 : 0;
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  if (fuse_reply_open(req, fi) == -ENOENT) delete handle_of(fi);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  State& s = of(req);
  Parts p;
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p);
  if (!dir) return;
  auto h = std::make_unique<Handle>();
  const int flags = real_flags(fi->flags) | O_NOFOLLOW;
  h->fd = ::openat(dir->fd, name, flags | O_CREAT | O_EXCL, 0600);
  if (h->fd >= 0) {
    // The mode asked for, the run's own mask already applied, not this program's.
    ::fchmod(h->fd, kept_mode(mode, false));
  } else if (errno == EEXIST && (fi->flags & O_EXCL) == 0) {
    h->fd = ::openat(dir->fd, name, flags);
  }
  if (h->fd < 0) return (void)fuse_reply_err(req, disk_error(s, errno));
  struct stat st {};
  if (::fstat(h->fd, &st) < 0) return (void)fuse_reply_err(req, errno);
  if (!S_ISREG(st.st_mode)) return (void)fuse_reply_err(req, ENXIO);
  if (!(fi->flags & O_NONBLOCK)) ::fcntl(h->fd, F_SETFL, ::fcntl(h->fd, F_GETFL) & ~O_NONBLOCK);
  fuse_entry_param e{};
  if (const int err = find(s, dir, name, p.view, e); err < 0) return (void)fuse_reply_err(req, -err);
  if (s.no_open) {
    // Where the kernel opens files itself it tells of no close, not even of a file made here: the
    // file is written by inode, through its descriptor kept among the few real files held, so that
    // a file made read-only (a mode of 0444 that an archive gives) is written still, as on the disk.
    keep_held(s, e.ino, std::exchange(h->fd, -1));
    fi->fh = 0;
    fuse_reply_create(req, &e, fi);
    return;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  if (fuse_reply_create(req, &e, fi) == -ENOENT) delete handle_of(fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  State& s = of(req);
  Handle* h = handle_of(fi);
  std::shared_ptr<const std::string> text;
  std::shared_ptr<Held> held;
  int fd = -1;
  if (h) {
    if (const std::shared_ptr<Node> n = s.node(ino))
      if (const int e = standing(s, *n, h->fd, false, h->place); e < 0) return (void)fuse_reply_err(req, -e);
    if (h->text) text = std::make_shared<const std::string>(*h->text);
    fd = h->fd;
  } else {
    int err = 0;
    Parts now;
    held = hold(s, ino, false, err, &now);
    if (!held) return (void)fuse_reply_err(req, err);
    fd = held->fd;
    // A rewritten file reads its shown text, made once for each change of the real file, as the
    // names it has now show it.
    if (const std::shared_ptr<Node> n = s.node(ino)) {
      struct stat st {};
      if (::fstat(fd, &st) < 0) return (void)fuse_reply_err(req, errno);
      text = shown_of(s, *n, now.view, st, fd, -1);
    }
  }
  if (text) {
    if (off < 0 || static_cast<std::size_t>(off) >= text->size()) return (void)fuse_reply_buf(req, nullptr, 0);
    const std::size_t n = std::min(size, text->size() - static_cast<std::size_t>(off));
    return (void)fuse_reply_buf(req, text->data() + off, n);
  }
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = fd;
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

namespace {

// The real file a call of the run's reaches: its open file's, else one held of the entry (for
// writing where `write`). Null with `err` where there is none.
int file_of(State& s, fuse_ino_t ino, fuse_file_info* fi, bool write, std::shared_ptr<Held>& held, int& err) {
  if (Handle* h = handle_of(fi)) {
    // The run's open file, written only where the file stands now lets it.
    const std::shared_ptr<Node> n = write ? s.node(ino) : nullptr;
    if (const int e = n ? standing(s, *n, h->fd, true, h->place) : 0; e < 0) return err = -e, -1;
    return h->fd;
  }
  held = hold(s, ino, write, err);
  return held ? held->fd : -1;
}

}  // namespace

void op_write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  State& s = of(req);
  std::shared_ptr<Held> held;
  int err = 0;
  const int fd = file_of(s, ino, fi, true, held, err);
  if (fd < 0) return (void)fuse_reply_err(req, err);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = fd;
  out.buf[0].pos = off;
  // The watch knows the change for the run's own: while it writes, and by what it left the file with.
  const std::shared_ptr<Node> node = s.node(ino);
  if (node) ++node->own_writing;
  const ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (struct stat st {}; node && n >= 0 && ::fstat(fd, &st) == 0) {
    node->own_size = st.st_size;
    node->own_mtime = nanoseconds(st.st_mtim);
  }
  if (node) --node->own_writing;
  if (n < 0) return (void)fuse_reply_err(req, disk_error(s, static_cast<int>(-n)));
  fuse_reply_write(req, static_cast<std::size_t>(n));
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete handle_of(fi);
  fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  State& s = of(req);
  std::shared_ptr<Held> held;
  int err = 0;
  const int fd = file_of(s, ino, fi, false, held, err);
  if (fd < 0) return (void)fuse_reply_err(req, err);
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) < 0 ? disk_error(s, errno) : 0);
}

void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len, fuse_file_info* fi) {
  State& s = of(req);
  std::shared_ptr<Held> held;
  int err = 0;
  const int fd = file_of(s, ino, fi, true, held, err);
  if (fd < 0) return (void)fuse_reply_err(req, err);
  fuse_reply_err(req, ::fallocate(fd, mode, off, len) < 0 ? disk_error(s, errno) : 0);
}

void op_lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, fuse_file_info* fi) {
  State& s = of(req);
  std::shared_ptr<Held> held;
  int err = 0;
  const int fd = file_of(s, ino, fi, false, held, err);
  if (fd < 0) return (void)fuse_reply_err(req, err);
  const off_t at = ::lseek(fd, off, whence);
  if (at < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_lseek(req, at);
}

namespace {

// The device number of the mount's entries, from the table of this process's mounts.
dev_t mount_device(State& s) {
  if (const dev_t d = s.mount_dev.load()) return d;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  for (int lines = 0; lines < 100000 && std::getline(table, line); ++lines) {
    std::istringstream fields(line);
    std::string id, parent, device, root, at;
    fields >> id >> parent >> device >> root >> at;
    if (at != s.mount_point.native()) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) break;
    s.mount_dev = makedev(major, minor);
    break;
  }
  return s.mount_dev.load();
}

// Whether the process `pid` still holds a file open on the entry `ino` of the mount (`dev`).
bool holds_open(pid_t pid, dev_t dev, fuse_ino_t ino) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (!dir) return false;
  bool held = false;
  for (const dirent* d; !held && (d = ::readdir(dir));) {
    if (d->d_name[0] == '.') continue;
    struct stat st {};
    const std::string at = fds + "/" + d->d_name;
    held = ::stat(at.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
  ::closedir(dir);
  return held;
}

// The process (thread group) of the thread `tid`, where it is known.
pid_t group_of(pid_t tid) {
  if (tid <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  for (int lines = 0; lines < 64 && std::getline(status, line); ++lines)
    if (line.starts_with("Tgid:")) return static_cast<pid_t>(std::atoi(line.c_str() + 5));
  return 0;
}

}  // namespace

void sweep_locks(State& s);

int lock_file(fuse_req_t req, State& s, fuse_ino_t ino, fuse_file_info* fi, Locking how, std::shared_ptr<Held>& keep,
              int& err, bool flock) {
  if (Handle* h = handle_of(fi)) return h->fd;
  const std::pair<fuse_ino_t, std::uint64_t> key{ino, fi ? fi->lock_owner : 0};
  {
    std::lock_guard g(s.files_lock);
    if (const auto it = s.locked.find(key); it != s.locked.end()) {
      keep = it->second;
      if (how == Locking::all_off) s.locked.erase(it);
      return keep->fd;
    }
  }
  // An owner that holds nothing: tested against any real file of the entry, or nothing to undo.
  if (how == Locking::all_off || how == Locking::some_off) return -1;
  std::shared_ptr<Held> any = hold(s, ino, false, err);
  if (!any) return -1;
  if (how == Locking::test) {
    keep = any;
    return keep->fd;
  }
  // A real file of its own per lock owner, so that the run's owners refuse each other as the
  // person's do; it stays open while it may hold a lock.
  auto h = std::make_shared<Held>();
  h->id = ino;
  h->flock = flock;
  h->taker = group_of(fuse_req_ctx(req)->pid);
  // Open for writing where the account may, as a write lock asks.
  const std::string path = proc_path(any->fd);
  h->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (h->fd < 0) h->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (h->fd < 0) return err = errno, -1;
  std::lock_guard g(s.files_lock);
  keep = s.locked.emplace(key, h).first->second;
  if (!s.sweeping && !s.sweep_stop) {
    if (s.sweeper.joinable()) s.sweeper.join();  // ended already
    s.sweeping = true;
    s.sweeper = std::thread([&s] { sweep_locks(s); });
  }
  return keep->fd;
}

namespace {

// Takes a lock by `attempt` (which never waits) and answers the kernel: at once where it is taken or
// refused, or where the run does not wait for it; else later, from the mount's lock waits, which a
// serving thread never waits in. Past their bound the run is told the system has no lock to give.
template <typename Attempt>
void lock_with(fuse_req_t req, State& s, bool wait, Attempt attempt) {
  int e = 0;
  while ((e = attempt() == 0 ? 0 : errno) == EINTR) {
  }
  if (e == 0 || !wait || (e != EAGAIN && e != EWOULDBLOCK && e != EACCES)) return (void)fuse_reply_err(req, e);
  if (!s.lock_waits.wait(req, [attempt]() mutable { return attempt() == 0 ? 0 : errno; })) fuse_reply_err(req, ENOLCK);
}

}  // namespace

// The thread that lets go of the locks of owners whose files are closed: the kernel opens files
// itself, so it tells of no close of a run's file (the close of a file on the disk lets go of its
// owner's locks). Every lock an owner took goes once the process that took it holds the entry open
// no more, a moment after; it ends when no lock is left, or the mount's state goes.
void sweep_locks(State& s) {
  std::unique_lock g(s.files_lock);
  while (!s.sweep_stop && !s.locked.empty()) {
    s.sweep_wake.wait_for(g, std::chrono::milliseconds(50));
    if (s.sweep_stop) break;
    std::vector<std::pair<std::pair<fuse_ino_t, std::uint64_t>, std::shared_ptr<Held>>> ask(s.locked.begin(), s.locked.end());
    g.unlock();
    const dev_t dev = mount_device(s);
    std::vector<const Held*> gone;
    for (const auto& [key, h] : ask)
      if (h->taker != 0 && dev != 0 && !holds_open(h->taker, dev, key.first)) gone.push_back(h.get());
    g.lock();
    std::erase_if(s.locked, [&](const auto& k) { return std::find(gone.begin(), gone.end(), k.second.get()) != gone.end(); });
  }
  s.sweeping = false;
}


// The run's `flock` taken on the real file, seen by the person's programs and theirs by the run.
void op_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
  std::shared_ptr<Held> keep;
  int err = 0;
  const int fd = lock_file(req, of(req), ino, fi, (op & LOCK_UN) ? Locking::all_off : Locking::take, keep, err, true);
  if (fd < 0) return (void)fuse_reply_err(req, err);
  const bool wait = !(op & LOCK_NB) && !(op & LOCK_UN);
  lock_with(req, of(req), wait, [keep, fd, op] { return ::flock(fd, op | LOCK_NB); });
}

// The run's record locks as locks of its open file on the real file: they and the person's
// (`fcntl`'s and `flock`'s) refuse each other.
void op_getlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock) {
  struct flock l = *lock;
  l.l_pid = 0;
  std::shared_ptr<Held> keep;
  int err = 0;
  const int fd = lock_file(req, of(req), ino, fi, Locking::test, keep, err);
  if (fd < 0) return (void)fuse_reply_err(req, err);
  if (::fcntl(fd, F_OFD_GETLK, &l) < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_lock(req, &l);
}

void op_setlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock, int sleep) {
  struct flock l = *lock;
  l.l_pid = 0;
  std::shared_ptr<Held> keep;
  int err = 0;
  // An owner's unlock of the whole file leaves it nothing to hold: its real file goes.
  const bool whole = l.l_type == F_UNLCK && l.l_whence == SEEK_SET && l.l_start == 0 && l.l_len == 0;
  const Locking how = whole ? Locking::all_off : l.l_type == F_UNLCK ? Locking::some_off : Locking::take;
  const int fd = lock_file(req, of(req), ino, fi, how, keep, err);
  if (fd < 0) return (void)fuse_reply_err(req, err);
  // The owner's real file kept open while the lock is waited for.
  lock_with(req, of(req), sleep != 0 && l.l_type != F_UNLCK,
            [keep, fd, l]() mutable { return ::fcntl(fd, F_OFD_SETLK, &l); });
}

}  // namespace tolvet::platform::serving

namespace tolvet::platform {

void ServedFolder::State::stop_sweeping() {
  std::thread t;
  {
    std::lock_guard g(files_lock);
    sweep_stop = true;
    t = std::move(sweeper);
  }
  sweep_wake.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace tolvet::platform
