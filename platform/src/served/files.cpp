// A run's open files in a served folder: opening and making them, reading (in place of a rewritten
// file's text, its shown one), writing, and the locks taken through them on the real file.
#include "served/ops.hpp"

#include <sys/file.h>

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

// The open file's flags for the real file: never made here, never waiting (a FIFO or device).
int real_flags(int flags) { return (flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW)) | O_CLOEXEC | O_NONBLOCK; }

}  // namespace

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  State& s = of(req);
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
  if (st.st_dev != n->dev || st.st_ino != n->ino) return (void)fuse_reply_err(req, ENOENT);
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
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  if (fuse_reply_create(req, &e, fi) == -ENOENT) delete handle_of(fi);
}

void op_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  if (h->text) {
    if (off < 0 || static_cast<std::size_t>(off) >= h->text->size()) return (void)fuse_reply_buf(req, nullptr, 0);
    const std::size_t n = std::min(size, h->text->size() - static_cast<std::size_t>(off));
    return (void)fuse_reply_buf(req, h->text->data() + off, n);
  }
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = h->fd;
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void op_write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  State& s = of(req);
  Handle* h = handle_of(fi);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = h->fd;
  out.buf[0].pos = off;
  // The watch knows the change for the run's own: while it writes, and by what it left the file with.
  const std::shared_ptr<Node> node = s.node(ino);
  if (node) ++node->own_writing;
  const ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (struct stat st {}; node && n >= 0 && ::fstat(h->fd, &st) == 0) {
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

void op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  const int fd = handle_of(fi)->fd;
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) < 0 ? disk_error(of(req), errno) : 0);
}

void op_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t len, fuse_file_info* fi) {
  fuse_reply_err(req, ::fallocate(handle_of(fi)->fd, mode, off, len) < 0 ? disk_error(of(req), errno) : 0);
}

void op_lseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, fuse_file_info* fi) {
  const off_t at = ::lseek(handle_of(fi)->fd, off, whence);
  if (at < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_lseek(req, at);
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

// The run's `flock` taken on the real file, seen by the person's programs and theirs by the run.
void op_flock(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, int op) {
  const int fd = handle_of(fi)->fd;
  const bool wait = !(op & LOCK_NB) && !(op & LOCK_UN);
  lock_with(req, of(req), wait, [fd, op] { return ::flock(fd, op | LOCK_NB); });
}

// The run's record locks as locks of its open file on the real file: they and the person's
// (`fcntl`'s and `flock`'s) refuse each other.
void op_getlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock) {
  struct flock l = *lock;
  l.l_pid = 0;
  if (::fcntl(handle_of(fi)->fd, F_OFD_GETLK, &l) < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_lock(req, &l);
}

void op_setlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock, int sleep) {
  struct flock l = *lock;
  l.l_pid = 0;
  const int fd = handle_of(fi)->fd;
  lock_with(req, of(req), sleep != 0 && l.l_type != F_UNLCK, [fd, l]() mutable { return ::fcntl(fd, F_OFD_SETLK, &l); });
}

}  // namespace tolvet::platform::serving
