// A run's listings of a served folder's folders: read a piece at a time from the real folder, leaving
// out what the run may not see. Where the kernel opens folders itself (no open of this file system's
// own), each piece is read from the folder opened for it, from where the last one ended.
#include "served/ops.hpp"

namespace tolvet::platform::serving {

namespace {

// A listing of the folder `n` from its start.
int open_listing(const Node& n, Handle& h) {
  h.fd = ::openat(n.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h.fd < 0) return errno;
  h.dir = ::fdopendir(h.fd);
  return h.dir ? 0 : errno;
}

}  // namespace

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  State& s = of(req);
  // The kernel opens folders itself from now on, and keeps their listings.
  if (s.no_opendir) return (void)fuse_reply_err(req, ENOSYS);
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (!S_ISDIR(n->kind)) return (void)fuse_reply_err(req, ENOTDIR);
  if (const int e = s.seen(s.parts_of(*n).view); e < 0) return (void)fuse_reply_err(req, -e);
  auto h = std::make_unique<Handle>();
  if (const int e = open_listing(*n, *h); e != 0) return (void)fuse_reply_err(req, e);
  // The kernel keeps a watched folder's listing: the watch tells it to forget it as the folder
  // changes, and as what the rules show of its hidden names does.
  if (n->watch >= 0) {
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  if (fuse_reply_open(req, fi) == -ENOENT) delete handle_of(fi);
}

namespace {

// Lists a piece of the folder from `off` (where the last piece ended, as the real folder's own
// place), leaving out what the run may not see; with each entry's attributes where `plus`.
void list(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi, bool plus) {
  State& s = of(req);
  Handle* h = handle_of(fi);
  const std::shared_ptr<Node> dir = s.node(ino);
  if (!dir) return (void)fuse_reply_err(req, ENOENT);
  std::unique_ptr<Handle> own;
  if (!h) {
    if (!S_ISDIR(dir->kind)) return (void)fuse_reply_err(req, ENOTDIR);
    if (const int e = s.seen(s.parts_of(*dir).view); e < 0) return (void)fuse_reply_err(req, -e);
    own = std::make_unique<Handle>();
    if (const int e = open_listing(*dir, *own); e != 0) return (void)fuse_reply_err(req, e);
    h = own.get();
  }
  std::lock_guard g(h->lock);
  if (off != h->at) {
    if (off == 0) ::rewinddir(h->dir);
    else ::seekdir(h->dir, off);
    h->at = off;
  }
  answering_listing = true;
  struct Done {
    ~Done() { answering_listing = false; }
  } done;
  Parts p = s.parts_of(*dir, "-");
  const ServeRules* rules = s.rules();
  std::vector<char> buf(size);
  std::size_t used = 0;
  for (;;) {
    const long before = ::telldir(h->dir);
    errno = 0;
    const dirent* d = ::readdir(h->dir);
    if (!d) {
      if (errno && used == 0) return (void)fuse_reply_err(req, errno);
      break;
    }
    const std::string_view name(d->d_name);
    const bool dot = name == "." || name == "..";
    if (!dot && name.starts_with('.')) dir->dots = true;
    if (!dot) {
      p.names.back() = name;
      p.view.back() = p.names.back();
      if (rules->reach(h->fd, p.view) == Reach::absent) {
        h->at = ::telldir(h->dir);
        continue;
      }
    }
    const off_t next = ::telldir(h->dir);
    std::size_t took;
    if (plus) {
      fuse_entry_param e{};
      if (dot) {
        e.attr.st_ino = d->d_ino;
        e.attr.st_mode = static_cast<mode_t>(DTTOIF(d->d_type));
      } else if (const int found = find(s, dir, name, p.view, e); found == -EMFILE) {
        // A folder past those the mount may hold: listed with no attributes, which its own look-up
        // answers (or refuses) when the run looks at it.
        e = fuse_entry_param{};
        e.attr.st_ino = d->d_ino;
        e.attr.st_mode = static_cast<mode_t>(DTTOIF(d->d_type));
      } else if (found < 0) {
        h->at = next;
        continue;  // gone meanwhile
      }
      took = fuse_add_direntry_plus(req, buf.data() + used, size - used, d->d_name, &e, next);
      if (took > size - used) {
        if (e.ino) forget_one(s, e.ino, 1);
        ::seekdir(h->dir, before);
        break;
      }
    } else {
      struct stat st {};
      st.st_ino = d->d_ino;
      st.st_mode = static_cast<mode_t>(DTTOIF(d->d_type));
      took = fuse_add_direntry(req, buf.data() + used, size - used, d->d_name, &st, next);
      if (took > size - used) {
        ::seekdir(h->dir, before);
        break;
      }
    }
    used += took;
    h->at = next;
  }
  fuse_reply_buf(req, buf.data(), used);
}

}  // namespace

void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  list(req, ino, size, off, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  list(req, ino, size, off, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete handle_of(fi);
  fuse_reply_err(req, 0);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  if (Handle* h = handle_of(fi)) return (void)fuse_reply_err(req, (datasync ? ::fdatasync(h->fd) : ::fsync(h->fd)) < 0 ? errno : 0);
  const std::shared_ptr<Node> n = of(req).node(ino);
  if (!n || n->fd < 0) return (void)fuse_reply_err(req, n ? ENOTDIR : ENOENT);
  Fd dir{::openat(n->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_err(req, (datasync ? ::fdatasync(dir.fd) : ::fsync(dir.fd)) < 0 ? errno : 0);
}

}  // namespace tolvet::platform::serving
