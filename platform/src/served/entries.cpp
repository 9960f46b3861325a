// The entries the kernel holds of a served folder: finding a name and counting the kernel's lookups of
// it, forgetting it again, and an entry's attributes, their changes and a link's target.
#include "served/ops.hpp"
#include "served/prepare.hpp"

#include <cstring>

namespace tolvet::platform::serving {

int reach_node(const State& s, const Node& n, Fd& out, struct stat* seen, bool* looked) {
  if (looked) *looked = false;
  if (n.fd >= 0) {
    out.fd = n.fd;
    out.own = false;
    return 0;
  }
  // Its first name, then its others (a file's further links).
  std::vector<std::pair<std::shared_ptr<Node>, std::string>> names;
  {
    std::lock_guard g(s.nodes_lock);
    if (n.parent) names.emplace_back(n.parent, n.name);
    names.insert(names.end(), n.also.begin(), n.also.end());
  }
  int e = -ENOENT;
  for (const auto& [parent, name] : names) {
    Fd fd{::openat(parent->fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) < 0) {
      e = -errno;
      continue;
    }
    if (!same_entry(n, st, fd.fd)) {
      e = -ENOENT;
      continue;
    }
    out.fd = std::exchange(fd.fd, -1);
    if (seen) *seen = st;
    if (looked) *looked = true;
    return 0;
  }
  return e;
}

namespace {

// The attribute calls every mount answered from the real entry, looked at anew.
std::atomic<std::uint64_t> attributes_looked{0};

}  // namespace

std::uint64_t attributes_looked_at() { return attributes_looked.load(); }

namespace {

int stat_node(const State& s, const Node& n, struct stat& st) {
  Fd fd;
  bool looked = false;
  if (const int e = reach_node(s, n, fd, &st, &looked); e < 0) return e;
  if (looked) return 0;
  return ::fstatat(fd.fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
}

// How long the kernel may keep an entry found in `dir`, and the attributes of `n`: long where a watch
// tells it of every change.
double entry_seconds(const Node& dir) { return dir.watch >= 0 ? kWatchedSeconds : kUnwatchedSeconds; }
// For `n` in the folder `parent` (none for the served folder).
double attr_seconds(const Node& n, const Node* parent) {
  const bool watched = (S_ISDIR(n.kind) && n.watch >= 0) || (parent && parent->watch >= 0);
  return watched ? kWatchedSeconds : kUnwatchedSeconds;
}
double attr_seconds(const State& s, const Node& n) { return attr_seconds(n, s.parent_of(n).get()); }

}  // namespace

void forget_one(State& s, fuse_ino_t id, std::uint64_t count) {
  std::shared_ptr<Node> gone;
  {
    std::lock_guard g(s.nodes_lock);
    const auto it = s.nodes.find(id);
    if (it == s.nodes.end() || id == FUSE_ROOT_ID) return;
    Node& n = **it;
    if (n.lookups > count) {
      n.lookups -= count;
      return;
    }
    n.lookups = 0;
    if (n.keyed) {
      s.by_name.erase(State::key(n.parent->id, n.name));
      n.keyed = false;
    }
    for (const auto& [dir, name] : n.also) s.by_name.erase(State::key(dir->id, name));
    n.also.clear();
    if (const auto k = s.by_inode.find(InodeKey{n.dev, n.ino}); k != s.by_inode.end() && *k == &n) s.by_inode.erase(k);
    gone = *it;
    s.nodes.erase(it);
  }
  if (gone->fd >= 0) s.folder_let_go();
  if (gone->watch >= 0) s.unwatch(*gone);
  if (!S_ISDIR(gone->kind)) let_go_of(s, id);
}

namespace {

// What the run is shown of the entry `n` (now `st`) at `parts`: a rewritten file's size is its shown
// text's. `at` is the entry (O_PATH), where held. A file the rules let the run read only shows its
// modes as they are: its write is refused when it comes, and the refusal kept to be said.
void shown_attr(State& s, Node& n, const std::vector<std::string_view>& parts, struct stat& st, int at = -1) {
  if (!S_ISREG(st.st_mode) || parts.empty() || !s.rules()->rewritten(parts)) return;
  Fd held;
  if (at < 0) {
    if (reach_node(s, n, held) < 0) return;
    at = held.fd;
  }
  if (const auto text = shown_of(s, n, parts, st, -1, at)) {
    st.st_size = static_cast<off_t>(text->size());
    if (const auto t = s.rules()->shown_time(parts, *text)) st.st_mtim = *t;
  }
}

// Keeps the attributes last seen of `n`, looked at when the mount's count of changes was `epoch`.
void seen_now(State& s, Node& n, const struct stat& st, std::uint64_t epoch) {
  std::lock_guard g(s.nodes_lock);
  n.last.keep(st);
  n.last_epoch = epoch + 1;
}
void seen_now(State& s, Node& n, const struct stat& st) { seen_now(s, n, st, ~std::uint64_t{0}); }

// The attributes last seen of `n`, where they stand for the real entry's still: seen since the last
// change anyone made in the folder, in a folder watched, and not a rewritten file's (whose size the
// rules make). The kernel asks again of a file it read from, whose access time it takes as stale.
bool vouched(const State& s, const Node& n, const std::vector<std::string_view>& parts, struct stat& st) {
  if (s.changing.load(std::memory_order_acquire) > 0 || attr_seconds(s, n) != kWatchedSeconds) return false;
  const std::uint64_t epoch = s.attrs_epoch.load(std::memory_order_acquire);
  {
    std::lock_guard g(s.nodes_lock);
    if (n.last_epoch != epoch + 1 || n.last.mode == 0) return false;
    st = n.last_stat();
  }
  return !(S_ISREG(st.st_mode) && !parts.empty() && s.rules()->rewritten(parts));
}

}  // namespace

void unkey(State& s, Node& n, NameKey k) {
  s.by_name.erase(k);
  if (n.keyed && n.parent && State::key(n.parent->id, n.name) == k) {
    n.keyed = false;
    // A name of its others stands for it now: the map's key points at its own name before the other
    // one goes.
    if (!n.also.empty()) {
      n.parent = n.also.front().first;
      n.name = n.also.front().second;
      s.name_entry(n.parent->id, n.name, &n);
      n.also.pop_front();
      n.keyed = true;
    }
    return;
  }
  std::erase_if(n.also, [&](const auto& a) { return State::key(a.first->id, a.second) == k; });
}

void rekey(State& s, Node& n, NameKey k, const std::shared_ptr<Node>& dir, const std::string& name) {
  if (const auto it = s.by_name.find(k); it != s.by_name.end() && it->second == &n) s.by_name.erase(it);
  if (n.parent && State::key(n.parent->id, n.name) == k) {
    n.parent = dir;
    n.name = name;
    s.name_entry(dir->id, n.name, &n);
    return;
  }
  for (auto& a : n.also)
    if (State::key(a.first->id, a.second) == k) {
      a = {dir, name};
      s.name_entry(dir->id, a.second, &n);
      return;
    }
  s.name_entry(dir->id, n.also.emplace_front(dir, name).second, &n);
}

int find(State& s, const std::shared_ptr<Node>& dir, std::string_view name, const std::vector<std::string_view>& parts,
         fuse_entry_param& e) {
  const std::string n(name);
  const std::uint64_t epoch = s.attrs_epoch.load(std::memory_order_acquire);
  struct stat st {};
  if (::fstatat(dir->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
  // What the entry is: its inode number, and the handle that tells a number the disk gave anew. A
  // folder's entry holds a descriptor of it, and a rewritten file's text is read from one: those are
  // opened and looked at through it. Any other is looked at by its name alone, as most are: should
  // the name be replaced between its attributes and its handle, the entry holds one file's number
  // and another's handle, which no file matches, and is looked up anew when next reached.
  // What the run is shown of a file is the real file's attributes, kept as they are found, but for a
  // rewritten file's (its shown text's size and time).
  const auto rewritten_file = [&] { return S_ISREG(st.st_mode) && !parts.empty() && s.rules()->rewritten(parts); };
  bool rewritten = rewritten_file();
  Fd fd;
  std::string id;
  if (S_ISDIR(st.st_mode) || rewritten) {
    fd.fd = ::openat(dir->fd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd.fd < 0) return -errno;
    if (::fstat(fd.fd, &st) < 0) return -errno;
    id = identity_of(fd.fd);
    rewritten = rewritten_file();
  } else {
    int err = 0;
    id = identity_at(dir->fd, n.c_str(), err);
    if (err == ENOENT) return -ENOENT;
  }
  const NameKey k = State::key(dir->id, n);
  const auto is = [&](const Node& at) {
    return at.dev == st.st_dev && at.ino == st.st_ino && (at.handle.empty() || id.empty() || at.handle == id);
  };
  if (S_ISDIR(st.st_mode)) {
    // A folder's entry made anew holds its descriptor: near the mount's bound the kernel is asked to
    // forget the folders it has held longest, and past it the run is refused.
    bool known = false;
    {
      std::lock_guard g(s.nodes_lock);
      const auto it = s.by_name.find(k);
      known = it != s.by_name.end() && is(*it->second);
    }
    if (!known && !s.may_hold_folder()) return -EMFILE;
  }
  std::shared_ptr<Node> node, holder;
  bool made = false;
  {
    std::lock_guard g(s.nodes_lock);
    const auto it = s.by_name.find(k);
    auto other = S_ISDIR(st.st_mode) ? s.by_inode.end() : s.by_inode.find(InodeKey{st.st_dev, st.st_ino});
    // An entry of a file gone, whose number another file now has: never this file's.
    if (other != s.by_inode.end() && !is(**other)) other = s.by_inode.end();
    if (it != s.by_name.end() && is(*it->second)) {
      node = *s.nodes.find(it->second->id);
    } else if (other != s.by_inode.end()) {
      // Another name of a file the kernel holds: the same entry, so that both share its count of
      // links, its attributes and its pages.
      if (it != s.by_name.end()) unkey(s, *it->second, k);
      node = *s.nodes.find((*other)->id);
      if (!node->keyed) {
        node->parent = dir;
        node->name = n;
        node->keyed = true;
        s.name_entry(dir->id, node->name, node.get());
      } else {
        s.name_entry(dir->id, node->also.emplace_front(dir, n).second, node.get());
      }
    } else {
      if (it != s.by_name.end()) unkey(s, *it->second, k);
      node = std::make_shared<Node>();
      node->id = s.next_id++;
      if (S_ISDIR(st.st_mode)) {
        node->fd = std::exchange(fd.fd, -1);
        ++s.folders_held;
      }
      node->kind = st.st_mode & S_IFMT;
      node->dev = st.st_dev;
      node->ino = st.st_ino;
      node->handle = id;
      node->parent = dir;
      node->name = n;
      node->keyed = true;
      s.nodes.insert(node);
      s.name_entry(dir->id, node->name, node.get());
      if (!S_ISDIR(st.st_mode)) {
        // In place of an entry of a file gone whose number this one has now.
        if (const auto was = s.by_inode.find(InodeKey{st.st_dev, st.st_ino}); was != s.by_inode.end()) s.by_inode.erase(was);
        s.by_inode.insert(node.get());
      }
      made = true;
    }
    ++node->lookups;
    if (!rewritten) {
      node->last.keep(st);
      node->last_epoch = epoch + 1;
    }
    holder = node->parent;
  }
  if (made && S_ISDIR(st.st_mode)) s.watch(*node);
  if (rewritten) {
    shown_attr(s, *node, parts, st, fd.fd);
    seen_now(s, *node, st, epoch);
  }
  e = fuse_entry_param{};
  e.ino = node->id;
  e.attr = st;
  e.entry_timeout = entry_seconds(*dir);
  e.attr_timeout = attr_seconds(*node, holder.get());
  // Kept for the folder's first run, where no watch tells of the folder (each run's start looks at it).
  if (dir->watch < 0 && s.prepared) {
    s.keep_unwatched(*dir);
    e.entry_timeout = kWatchedSeconds;
  }
  return 0;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  State& s = of(req);
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return (void)fuse_reply_err(req, ENOENT);
  Parts p;
  const std::shared_ptr<Node> dir = s.node_with_parts(parent, name, p);
  if (!dir || !S_ISDIR(dir->kind)) return (void)fuse_reply_err(req, dir ? ENOTDIR : ENOENT);
  if (const int e = s.way_seen(p.view); e < 0) return (void)fuse_reply_err(req, -e);
  if (s.rules()->reach(-1, p.view) == Reach::absent) {
    struct stat st {};
    if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      s.refused(p.view, Reach::absent, ServedRefusal::Tried::look);
      // A hidden file with other names: none of them is read through.
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        const Fd at{::openat(dir->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (at.fd >= 0 && ::fstat(at.fd, &st) == 0) seen_hidden(s, at.fd, st);
      }
    }
    // Kept as not there where the folder is watched, as a name that is not there is, and forgotten
    // when what the rules show of hidden names changes: a tool's look for it in every folder (git's
    // for its attributes) asks once.
    fuse_entry_param e{};
    if (dir->watch >= 0) {
      std::lock_guard g(s.hidden_lock);
      if (s.hidden_kept.size() < kMostHiddenKept) {
        s.hidden_kept.emplace_back(dir->id, name);
        e.entry_timeout = kWatchedSeconds;
      }
    }
    if (e.entry_timeout == 0) return (void)fuse_reply_err(req, ENOENT);
    return (void)fuse_reply_entry(req, &e);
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
    if (h->text) {
      st.st_size = static_cast<off_t>(h->text->size());
      if (const auto t = s.rules()->shown_time(s.parts_of(*n).view, *h->text)) st.st_mtim = *t;
    }
    return (void)fuse_reply_attr(req, &st, attr_seconds(s, *n));
  }
  const Parts p = s.parts_of(*n);
  if (const int e = s.seen(p.view); e < 0) return (void)fuse_reply_err(req, -e);
  if (vouched(s, *n, p.view, st)) return (void)fuse_reply_attr(req, &st, attr_seconds(s, *n));
  const std::uint64_t epoch = s.attrs_epoch.load(std::memory_order_acquire);
  attributes_looked.fetch_add(1, std::memory_order_relaxed);
  if (const int e = stat_node(s, *n, st); e < 0) {
    // An entry whose names are gone (removed, or replaced by another file), which the kernel asks
    // of only while it holds it (a file the run holds open, whose `fstat` asks by inode): its
    // attributes are its own still, from the real file held of it where there is one, else as last
    // seen, with no link left.
    if (e != -ENOENT || S_ISDIR(n->kind)) return (void)fuse_reply_err(req, -e);
    if (const std::shared_ptr<Held> held = held_now(s, ino);
        held && standing(s, *n, held->fd, false, held->place) == 0 && ::fstat(held->fd, &st) == 0)
      return (void)fuse_reply_attr(req, &st, kUnwatchedSeconds);
    {
      std::lock_guard g(s.nodes_lock);
      st = n->last_stat();
    }
    if (st.st_mode == 0) return (void)fuse_reply_err(req, ENOENT);
    st.st_nlink = 0;
    return (void)fuse_reply_attr(req, &st, kUnwatchedSeconds);
  }
  shown_attr(s, *n, p.view, st);
  seen_now(s, *n, st, epoch);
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
  int open_fd = h ? h->fd : -1;
  // The entry reached once, by its name in its folder, and changed and looked at through that
  // descriptor alone.
  Fd held;
  const auto stat_held = [&] {
    return ::fstatat(held.fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
  };
  int e = 0;
  if (h) {
    e = ::fstat(h->fd, &st) < 0 ? -errno : 0;
  } else {
    bool looked = false;
    e = reach_node(s, *n, held, &st, &looked);
    if (e == 0 && !looked) e = stat_held();
  }
  // A file of the run's whose names are gone (removed, or saved over): the real file held of it,
  // where there is one, as the run's open file on the disk is, once where it stands lets the run.
  std::shared_ptr<Held> gone;
  if (e == -ENOENT && S_ISREG(n->kind)) {
    int err = 0;
    gone = held_now(s, ino) ? hold(s, ino, (to_set & FUSE_SET_ATTR_SIZE) != 0, err) : nullptr;
    if (gone) {
      open_fd = gone->fd;
      e = ::fstat(open_fd, &st) < 0 ? -errno : 0;
    } else if (err != 0) {
      e = -err;
    }
  }
  if (e < 0) return (void)fuse_reply_err(req, -e);
  // A link has no mode of its own to change, nor a size; its owner is changed as a file's (`lchown`).
  const bool link = open_fd < 0 && S_ISLNK(st.st_mode);
  if (link && (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_SIZE))) return (void)fuse_reply_err(req, ELOOP);
  const std::string at = proc_path(held.fd);
  if (to_set & FUSE_SET_ATTR_MODE) {
    const mode_t mode = kept_mode(attr->st_mode, S_ISDIR(st.st_mode));
    if ((open_fd >= 0 ? ::fchmod(open_fd, mode) : ::chmod(at.c_str(), mode)) < 0) return (void)fuse_reply_err(req, errno);
  }
  if (to_set & owner) {
    // A run gives nothing away: what it changes stays the account's, in its group.
    const bool same = (!(to_set & FUSE_SET_ATTR_UID) || attr->st_uid == st.st_uid) &&
                      (!(to_set & FUSE_SET_ATTR_GID) || attr->st_gid == st.st_gid);
    if (!same) return (void)fuse_reply_err(req, EPERM);
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    int fd = open_fd;
    Fd file;
    if (fd < 0) {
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
    // Through the descriptor of the entry itself, with no name looked up: a link's own times, never
    // its target's.
    const int done = open_fd >= 0 ? ::futimens(open_fd, tv)
                                  : ::utimensat(held.fd, "", tv, AT_EMPTY_PATH | (link ? AT_SYMLINK_NOFOLLOW : 0));
    if (done < 0) return (void)fuse_reply_err(req, errno);
  }
  if (const int e = open_fd >= 0 ? (::fstat(open_fd, &st) < 0 ? -errno : 0) : stat_held(); e < 0)
    return (void)fuse_reply_err(req, -e);
  if (h && h->text) st.st_size = static_cast<off_t>(h->text->size());
  if (gone) return (void)fuse_reply_attr(req, &st, kUnwatchedSeconds);
  if (!h) {
    shown_attr(s, *n, s.parts_of(*n).view, st);
    seen_now(s, *n, st);
  }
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
