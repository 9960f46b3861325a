// A run's open files in a served folder: making them, reading (in place of a rewritten file's text,
// its shown one) and writing (the locks taken through them are in `locks`). Where the kernel opens
// files itself (no open of this file system's own), its reads and writes come by inode and are
// served from a few real files held open.
#include "served/ops.hpp"

namespace tolvet::platform::serving {

namespace {

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

// Whether the kernel may keep the pages it holds of the file `n`, now `st`: where it has not changed
// since it was last opened.
bool unchanged(State& s, Node& n, const struct stat& st) {
  std::lock_guard g(s.nodes_lock);
  Node::Rare& r = State::rare_of(n);
  const bool same = r.opened_size == st.st_size && r.opened_mtime.tv_sec == st.st_mtim.tv_sec &&
                    r.opened_mtime.tv_nsec == st.st_mtim.tv_nsec;
  r.opened_size = st.st_size;
  r.opened_mtime = st.st_mtim;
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
    struct stat st {};
    bool looked = false;
    if (const int e = reach_node(s, *n, at, &st, &looked); e < 0) return err = -e, nullptr;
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
    // Opened through the entry itself, which `reach_node` found to be this one (its device, inode
    // number and handle) and looked at: the same file, never the one a name leads to now.
    if (!looked && ::fstat(h->fd, &st) < 0) return err = errno, nullptr;
    if (!S_ISREG(st.st_mode) || st.st_dev != n->dev || st.st_ino != n->ino) return err = ENOENT, nullptr;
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
  s.lock_owners = s.locked.size();
}

std::shared_ptr<const std::string> shown_of(State& s, Node& n, const std::vector<std::string_view>& parts,
                                            const struct stat& st, int fd, int at) {
  const ServeRules* rules = s.rules();
  if (!S_ISREG(st.st_mode) || !rules->rewritten(parts)) return nullptr;
  {
    std::lock_guard g(s.nodes_lock);
    const Node::Shown k = n.rare ? n.rare->shown : Node::Shown{};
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
  State::rare_of(n).shown = Node::Shown{text, rules, st.st_ino, st.st_size, st.st_mtim};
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
    if (const std::shared_ptr<Node> n = s.node(ino); n && s.rules()->rewritten(now.view)) {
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
  Node::Rare* own = nullptr;
  if (node) {
    std::lock_guard g(s.nodes_lock);
    own = &State::rare_of(*node);
  }
  if (own) ++own->own_writing;
  const ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (struct stat st {}; own && n >= 0 && ::fstat(fd, &st) == 0) {
    own->own_size = st.st_size;
    own->own_mtime = nanoseconds(st.st_mtim);
  }
  if (own) --own->own_writing;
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

}  // namespace tolvet::platform::serving
