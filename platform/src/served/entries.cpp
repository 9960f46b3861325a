// The entries the kernel holds of a served folder: finding a name and counting the kernel's lookups of
// it, forgetting it again, and an entry's attributes, their changes and a link's target.
#include "served/ops.hpp"

#include <cstring>

namespace tolvet::platform::serving {

int reach_node(const State& s, const Node& n, Fd& out) {
  if (n.fd >= 0) {
    out.fd = n.fd;
    out.own = false;
    return 0;
  }
  std::shared_ptr<Node> parent;
  std::string name;
  {
    std::lock_guard g(s.nodes_lock);
    parent = n.parent;
    name = n.name;
  }
  if (!parent) return -ENOENT;
  out.fd = ::openat(parent->fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) return -errno;
  struct stat st {};
  if (::fstat(out.fd, &st) < 0) return -errno;
  return st.st_dev == n.dev && st.st_ino == n.ino ? 0 : -ENOENT;
}

namespace {

int stat_node(const State& s, const Node& n, struct stat& st) {
  Fd fd;
  if (const int e = reach_node(s, n, fd); e < 0) return e;
  return ::fstatat(fd.fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
}

// How long the kernel may keep an entry found in `dir`, and the attributes of `n`: long where a watch
// tells it of every change.
double entry_seconds(const Node& dir) { return dir.watch >= 0 ? kWatchedSeconds : kUnwatchedSeconds; }
double attr_seconds(const State& s, const Node& n) {
  const std::shared_ptr<Node> parent = s.parent_of(n);
  const bool watched = (S_ISDIR(n.kind) && n.watch >= 0) || (parent && parent->watch >= 0);
  return watched ? kWatchedSeconds : kUnwatchedSeconds;
}

}  // namespace

void forget_one(State& s, fuse_ino_t id, std::uint64_t count) {
  std::shared_ptr<Node> gone;
  {
    std::lock_guard g(s.nodes_lock);
    const auto it = s.nodes.find(id);
    if (it == s.nodes.end() || id == FUSE_ROOT_ID) return;
    Node& n = *it->second;
    if (n.lookups > count) {
      n.lookups -= count;
      return;
    }
    n.lookups = 0;
    if (n.keyed) {
      s.by_name.erase(State::key(n.parent->id, n.name));
      n.keyed = false;
    }
    gone = std::move(it->second);
    s.nodes.erase(it);
  }
  if (gone->fd >= 0) s.folder_let_go();
  if (gone->watch >= 0) s.unwatch(*gone);
}

namespace {

// The size a rewritten file shows.
void shown_size(State& s, const Node& n, const std::vector<std::string_view>& parts, struct stat& st) {
  if (!S_ISREG(st.st_mode) || !s.rules()->rewritten(parts)) return;
  Fd at;
  if (reach_node(s, n, at) < 0) return;
  Fd file{::open(proc_path(at.fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return;
  if (auto text = s.shown(parts, file.fd)) st.st_size = static_cast<off_t>(text->size());
}

}  // namespace

int find(State& s, const std::shared_ptr<Node>& dir, std::string_view name, const std::vector<std::string_view>& parts,
         fuse_entry_param& e) {
  const std::string n(name);
  Fd fd{::openat(dir->fd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd.fd, &st) < 0) return -errno;
  const std::string k = State::key(dir->id, name);
  if (S_ISDIR(st.st_mode)) {
    // A folder's entry made anew holds its descriptor: near the mount's bound the kernel is asked to
    // forget the folders it has held longest, and past it the run is refused.
    bool known = false;
    {
      std::lock_guard g(s.nodes_lock);
      const auto it = s.by_name.find(k);
      known = it != s.by_name.end() && it->second->dev == st.st_dev && it->second->ino == st.st_ino;
    }
    if (!known && !s.may_hold_folder()) return -EMFILE;
  }
  std::shared_ptr<Node> node;
  bool made = false;
  {
    std::lock_guard g(s.nodes_lock);
    const auto it = s.by_name.find(k);
    if (it != s.by_name.end() && it->second->dev == st.st_dev && it->second->ino == st.st_ino) {
      node = s.nodes.at(it->second->id);
    } else {
      if (it != s.by_name.end()) {
        it->second->keyed = false;
        s.by_name.erase(it);
      }
      node = std::make_shared<Node>();
      node->id = s.next_id++;
      if (S_ISDIR(st.st_mode)) {
        node->fd = std::exchange(fd.fd, -1);
        ++s.folders_held;
      }
      node->kind = st.st_mode & S_IFMT;
      node->dev = st.st_dev;
      node->ino = st.st_ino;
      node->parent = dir;
      node->name = n;
      node->keyed = true;
      s.nodes.emplace(node->id, node);
      s.by_name.emplace(k, node.get());
      made = true;
    }
    ++node->lookups;
  }
  if (made && S_ISDIR(st.st_mode)) s.watch(*node);
  shown_size(s, *node, parts, st);
  e = fuse_entry_param{};
  e.ino = node->id;
  e.attr = st;
  e.entry_timeout = entry_seconds(*dir);
  e.attr_timeout = attr_seconds(s, *node);
  return 0;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  State& s = of(req);
  const std::shared_ptr<Node> dir = s.node(parent);
  if (!dir || !S_ISDIR(dir->kind)) return (void)fuse_reply_err(req, dir ? ENOTDIR : ENOENT);
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return (void)fuse_reply_err(req, ENOENT);
  const Parts p = s.parts_of(*dir, name);
  if (const int e = s.way_seen(p.view); e < 0) return (void)fuse_reply_err(req, -e);
  if (s.rules()->reach(-1, p.view) == Reach::absent) {
    // Told, and never kept by the kernel: the next look asks again.
    struct stat st {};
    if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) s.refused(p.view, Reach::absent, ServedRefusal::Tried::look);
    return (void)fuse_reply_err(req, ENOENT);
  }
  fuse_entry_param e{};
  const int err = find(s, dir, name, p.view, e);
  if (err == -ENOENT) {
    // Not there: kept as not there only where the watch tells the kernel when it is made.
    e = fuse_entry_param{};
    e.entry_timeout = dir->watch >= 0 ? kWatchedSeconds : 0;
    return (void)fuse_reply_entry(req, &e);
  }
  if (err < 0) return (void)fuse_reply_err(req, -err);
  fuse_reply_entry(req, &e);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
  forget_one(of(req), ino, count);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* list) {
  State& s = of(req);
  for (std::size_t i = 0; i < count; ++i) forget_one(s, list[i].ino, list[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  State& s = of(req);
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  struct stat st {};
  if (Handle* h = handle_of(fi)) {
    if (::fstat(h->fd, &st) < 0) return (void)fuse_reply_err(req, errno);
    if (h->text) st.st_size = static_cast<off_t>(h->text->size());
    return (void)fuse_reply_attr(req, &st, attr_seconds(s, *n));
  }
  const Parts p = s.parts_of(*n);
  if (const int e = s.seen(p.view); e < 0) return (void)fuse_reply_err(req, -e);
  if (const int e = stat_node(s, *n, st); e < 0) return (void)fuse_reply_err(req, -e);
  shown_size(s, *n, p.view, st);
  fuse_reply_attr(req, &st, attr_seconds(s, *n));
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  State& s = of(req);
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  Handle* h = handle_of(fi);
  const int owner = FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID;
  // Through an open file the run already holds, only whether the folder is writable; else the
  // rules, as for any change of the entry.
  if (h) {
    if (!s.writable && (to_set & ~owner)) return (void)fuse_reply_err(req, EROFS);
  } else if (n->id == FUSE_ROOT_ID) {
    if (!s.writable) return (void)fuse_reply_err(req, EROFS);
  } else {
    const Parts p = s.parts_of(*n);
    if (const int e = s.change(p.view, s.parent_of(*n)->fd); e < 0) return (void)fuse_reply_err(req, -e);
  }
  struct stat st {};
  if (const int e = h ? (::fstat(h->fd, &st) < 0 ? -errno : 0) : stat_node(s, *n, st); e < 0)
    return (void)fuse_reply_err(req, -e);
  // A link's own attributes are not changed through the file system's calls that follow links.
  if (!h && S_ISLNK(st.st_mode) && (to_set & (FUSE_SET_ATTR_MODE | owner | FUSE_SET_ATTR_SIZE)))
    return (void)fuse_reply_err(req, ELOOP);
  Fd held;
  if (!h) {
    if (const int e = reach_node(s, *n, held); e < 0) return (void)fuse_reply_err(req, -e);
  }
  const std::string at = proc_path(held.fd);
  if (to_set & FUSE_SET_ATTR_MODE) {
    const mode_t mode = kept_mode(attr->st_mode, S_ISDIR(st.st_mode));
    if ((h ? ::fchmod(h->fd, mode) : ::chmod(at.c_str(), mode)) < 0) return (void)fuse_reply_err(req, errno);
  }
  if (to_set & owner) {
    // A run gives nothing away: what it changes stays the account's, in its group.
    const bool same = (!(to_set & FUSE_SET_ATTR_UID) || attr->st_uid == st.st_uid) &&
                      (!(to_set & FUSE_SET_ATTR_GID) || attr->st_gid == st.st_gid);
    if (!same) return (void)fuse_reply_err(req, EPERM);
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    int fd = h ? h->fd : -1;
    Fd file;
    if (!h) {
      if (S_ISDIR(st.st_mode)) return (void)fuse_reply_err(req, EISDIR);
      if (!S_ISREG(st.st_mode)) return (void)fuse_reply_err(req, EINVAL);
      file.fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (file.fd < 0) return (void)fuse_reply_err(req, errno);
      fd = file.fd;
    }
    if (::ftruncate(fd, attr->st_size) < 0) return (void)fuse_reply_err(req, disk_error(s, errno));
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW)) {
    struct timespec tv[2];
    tv[0] = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? timespec{0, UTIME_NOW}
            : (to_set & FUSE_SET_ATTR_ATIME)   ? attr->st_atim
                                               : timespec{0, UTIME_OMIT};
    tv[1] = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? timespec{0, UTIME_NOW}
            : (to_set & FUSE_SET_ATTR_MTIME)   ? attr->st_mtim
                                               : timespec{0, UTIME_OMIT};
    if ((h ? ::futimens(h->fd, tv) : ::utimensat(AT_FDCWD, at.c_str(), tv, 0)) < 0)
      return (void)fuse_reply_err(req, errno);
  }
  if (const int e = h ? (::fstat(h->fd, &st) < 0 ? -errno : 0) : stat_node(s, *n, st); e < 0)
    return (void)fuse_reply_err(req, -e);
  if (h && h->text) st.st_size = static_cast<off_t>(h->text->size());
  fuse_reply_attr(req, &st, attr_seconds(s, *n));
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  State& s = of(req);
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (const int e = s.seen(s.parts_of(*n).view); e < 0) return (void)fuse_reply_err(req, -e);
  Fd at;
  if (const int e = reach_node(s, *n, at); e < 0) return (void)fuse_reply_err(req, -e);
  char buf[PATH_MAX + 1];
  const ssize_t got = ::readlinkat(at.fd, "", buf, sizeof buf - 1);
  if (got < 0) return (void)fuse_reply_err(req, errno);
  buf[got] = '\0';
  fuse_reply_readlink(req, buf);
}

}  // namespace tolvet::platform::serving
