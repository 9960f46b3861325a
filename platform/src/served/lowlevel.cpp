// The calls of a served folder's run as the kernel passes them on, by inode number: each decided by
// the rules, then carried out on the descriptor held of the real entry, or of the real folder that
// holds it, one name below it and through no link. No path is ever made again or opened whole, so a
// path of any depth serves as a plain folder's does.
#include "served/state.hpp"

#include <sys/file.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>

namespace tolvet::platform {

namespace {

using namespace serving;

using State = ServedFolder::State;

State& of(fuse_req_t req) { return *static_cast<State*>(fuse_req_userdata(req)); }

Handle* handle_of(const fuse_file_info* fi) { return fi ? reinterpret_cast<Handle*>(fi->fh) : nullptr; }

// The entry a descriptor holds, by its path in /proc, which reaches that entry itself and nothing a
// name now leads to.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Mode bits a run may give what it makes or changes: never set-user-id, nor set-group-id on a file.
mode_t kept_mode(mode_t mode, bool folder) {
  mode &= 07777 & ~static_cast<mode_t>(S_ISUID);
  if (!folder) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

// A descriptor (O_PATH) of the entry `n` itself: the one held of a folder, else its name opened again
// in its folder (a descriptor held of every file would take the process past its limit of open
// files), refused where that name now holds another entry than the one the kernel was told of.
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

// A failure of the real disk for want of room is kept, to be told as the person's full disk.
int disk_error(State& s, int e) {
  if (e == ENOSPC || e == EDQUOT) s.out_of_room = true;
  return e;
}

// The kernel forgets `count` lookups of the entry `id`; the entry goes at none.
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
  if (gone->watch >= 0) s.unwatch(*gone);
}

// The size a rewritten file shows.
void shown_size(State& s, const Node& n, const std::vector<std::string_view>& parts, struct stat& st) {
  if (!S_ISREG(st.st_mode) || !s.rules()->rewritten(parts)) return;
  Fd at;
  if (reach_node(s, n, at) < 0) return;
  Fd file{::open(proc_path(at.fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return;
  if (auto text = s.shown(parts, file.fd)) st.st_size = static_cast<off_t>(text->size());
}

// Finds `name` in the folder `dir` (the rules already asked) and counts a lookup of it: its entry
// for the kernel, the entry made the first time. -errno where it is not there.
int find(State& s, const std::shared_ptr<Node>& dir, std::string_view name, const std::vector<std::string_view>& parts,
         fuse_entry_param& e) {
  const std::string n(name);
  Fd fd{::openat(dir->fd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd.fd, &st) < 0) return -errno;
  std::shared_ptr<Node> node;
  bool made = false;
  {
    std::lock_guard g(s.nodes_lock);
    const std::string k = State::key(dir->id, name);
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
      if (S_ISDIR(st.st_mode)) node->fd = std::exchange(fd.fd, -1);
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

// Answers the kernel with the entry `name` of `dir` just made.
void reply_made(fuse_req_t req, State& s, const std::shared_ptr<Node>& dir, const char* name,
                const std::vector<std::string_view>& parts) {
  fuse_entry_param e{};
  if (const int err = find(s, dir, name, parts, e); err < 0) {
    fuse_reply_err(req, -err);
    return;
  }
  fuse_reply_entry(req, &e);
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

// The folder `parent` and the parts of `name` in it, where the run may make or change that entry;
// else the kernel is answered and none is given.
std::shared_ptr<Node> changing(fuse_req_t req, State& s, fuse_ino_t parent, const char* name, Parts& p,
                               Reach* reach = nullptr) {
  std::shared_ptr<Node> dir = s.node(parent);
  if (!dir || !S_ISDIR(dir->kind)) {
    fuse_reply_err(req, dir ? ENOTDIR : ENOENT);
    return nullptr;
  }
  p = s.parts_of(*dir, name);
  if (const int e = s.change(p.view, dir->fd, reach); e < 0) {
    fuse_reply_err(req, -e);
    return nullptr;
  }
  return dir;
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  State& s = of(req);
  // Devices are never made for a run.
  if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return (void)fuse_reply_err(req, EPERM);
  Parts p;
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p);
  if (!dir) return;
  if (::mknodat(dir->fd, name, (mode & S_IFMT) | kept_mode(mode, false), rdev) < 0)
    return (void)fuse_reply_err(req, disk_error(s, errno));
  reply_made(req, s, dir, name, p.view);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  State& s = of(req);
  Parts p;
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p);
  if (!dir) return;
  if (::mkdirat(dir->fd, name, 0700) < 0) return (void)fuse_reply_err(req, disk_error(s, errno));
  // The mode asked for, the run's own mask already applied, not this program's.
  Fd made{::openat(dir->fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (made.fd >= 0) ::chmod(proc_path(made.fd).c_str(), kept_mode(mode, true));
  reply_made(req, s, dir, name, p.view);
}

// The kernel's entry `name` of `parent` is no longer found there.
void unkey(State& s, fuse_ino_t parent, std::string_view name) {
  std::lock_guard g(s.nodes_lock);
  const auto it = s.by_name.find(State::key(parent, name));
  if (it == s.by_name.end()) return;
  it->second->keyed = false;
  s.by_name.erase(it);
}

void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, int flags) {
  State& s = of(req);
  Parts p;
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p);
  if (!dir) return;
  if (::unlinkat(dir->fd, name, flags) < 0) return (void)fuse_reply_err(req, errno);
  unkey(s, parent, name);
  fuse_reply_err(req, 0);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, 0); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, AT_REMOVEDIR); }

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  State& s = of(req);
  Parts p;
  Reach reach{};
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p, &reach);
  if (!dir) return;
  if (!s.rules()->may_link(p.view, target)) {
    s.refused(p.view, reach, ServedRefusal::Tried::link);
    return (void)fuse_reply_err(req, EPERM);
  }
  if (::symlinkat(target, dir->fd, name) < 0) return (void)fuse_reply_err(req, disk_error(s, errno));
  reply_made(req, s, dir, name, p.view);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  State& s = of(req);
  if (flags & RENAME_WHITEOUT) return (void)fuse_reply_err(req, EINVAL);
  Parts from, to;
  const std::shared_ptr<Node> from_dir = changing(req, s, parent, name, from);
  if (!from_dir) return;
  const std::shared_ptr<Node> to_dir = changing(req, s, newparent, newname, to);
  if (!to_dir) return;
  struct stat st {};
  const bool folder = ::fstatat(from_dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  // Refused as a move across file systems: `mv` then copies and removes, each entry judged alone.
  if (!s.rules()->may_move(from.view, to.view, folder)) return (void)fuse_reply_err(req, EXDEV);
  if (::renameat2(from_dir->fd, name, to_dir->fd, newname, flags) < 0) return (void)fuse_reply_err(req, disk_error(s, errno));
  {
    std::lock_guard g(s.nodes_lock);
    const std::string from_key = State::key(parent, name), to_key = State::key(newparent, newname);
    if (from_key == to_key) return (void)fuse_reply_err(req, 0);
    const auto src = s.by_name.find(from_key);
    const auto dst = s.by_name.find(to_key);
    Node* moved = src == s.by_name.end() ? nullptr : src->second;
    Node* other = dst == s.by_name.end() ? nullptr : dst->second;
    if (src != s.by_name.end()) s.by_name.erase(from_key);
    if (dst != s.by_name.end()) s.by_name.erase(to_key);
    if (moved) {
      moved->parent = to_dir;
      moved->name = newname;
      s.by_name.emplace(to_key, moved);
    }
    if (other) {
      if (flags & RENAME_EXCHANGE) {
        other->parent = from_dir;
        other->name = name;
        s.by_name.emplace(from_key, other);
      } else {
        other->keyed = false;
      }
    }
  }
  fuse_reply_err(req, 0);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  State& s = of(req);
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n || n->id == FUSE_ROOT_ID) return (void)fuse_reply_err(req, n ? EPERM : ENOENT);
  const Parts from = s.parts_of(*n);
  if (const int e = s.way_seen(from.view); e < 0) return (void)fuse_reply_err(req, -e);
  const Reach reach = s.rules()->reach(s.parent_of(*n)->fd, from.view);
  if (reach == Reach::absent) return (void)fuse_reply_err(req, ENOENT);
  // A second name is the same file: one the run may only read stays so under any name.
  if (reach != Reach::write) {
    s.refused(from.view, reach);
    return (void)fuse_reply_err(req, EACCES);
  }
  Parts to;
  const std::shared_ptr<Node> dir = changing(req, s, newparent, newname, to);
  if (!dir) return;
  Fd at;
  if (const int e = reach_node(s, *n, at); e < 0) return (void)fuse_reply_err(req, -e);
  if (::linkat(AT_FDCWD, proc_path(at.fd).c_str(), dir->fd, newname, AT_SYMLINK_FOLLOW) < 0)
    return (void)fuse_reply_err(req, disk_error(s, errno));
  reply_made(req, s, dir, newname, to.view);
}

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

void op_write_buf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  State& s = of(req);
  Handle* h = handle_of(fi);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = h->fd;
  out.buf[0].pos = off;
  const ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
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

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  if (::fstatvfs(of(req).root, &st) < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_statfs(req, &st);
}

// Takes a lock by `attempt` (given whether to fail at once rather than wait), waiting where `wait`
// says: a serving thread waits only while the run does, never past the run's interrupt or the
// mount's end.
template <typename Attempt>
int lock_with(fuse_req_t req, State& s, bool wait, Attempt attempt) {
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (attempt() == 0) return 0;
    const int e = errno;
    if (e == EINTR) continue;
    if (!wait || (e != EAGAIN && e != EWOULDBLOCK && e != EACCES)) return e;
    if (fuse_req_interrupted(req) || fuse_session_exited(s.session)) return EINTR;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(50'000));
  }
}

// The run's `flock` taken on the real file, seen by the person's programs and theirs by the run.
void op_flock(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, int op) {
  const int fd = handle_of(fi)->fd;
  const bool wait = !(op & LOCK_NB) && !(op & LOCK_UN);
  fuse_reply_err(req, lock_with(req, of(req), wait, [&] { return ::flock(fd, op | LOCK_NB); }));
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
  fuse_reply_err(req, lock_with(req, of(req), sleep != 0 && l.l_type != F_UNLCK,
                                [&] { return ::fcntl(fd, F_OFD_SETLK, &l); }));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  State& s = of(req);
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (!S_ISDIR(n->kind)) return (void)fuse_reply_err(req, ENOTDIR);
  if (const int e = s.seen(s.parts_of(*n).view); e < 0) return (void)fuse_reply_err(req, -e);
  auto h = std::make_unique<Handle>();
  h->fd = ::openat(n->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h->fd < 0) return (void)fuse_reply_err(req, errno);
  h->dir = ::fdopendir(h->fd);
  if (!h->dir) return (void)fuse_reply_err(req, errno);
  // The kernel keeps a watched folder's listing: the watch tells it to forget it as the folder
  // changes, and as what the rules show of its hidden names does.
  if (n->watch >= 0) {
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  if (fuse_reply_open(req, fi) == -ENOENT) delete handle_of(fi);
}

// Lists a piece of the folder from `off` (where the last piece ended, as the real folder's own
// place), leaving out what the run may not see; with each entry's attributes where `plus`.
void list(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi, bool plus) {
  State& s = of(req);
  Handle* h = handle_of(fi);
  const std::shared_ptr<Node> dir = s.node(ino);
  if (!dir) return (void)fuse_reply_err(req, ENOENT);
  std::lock_guard g(h->lock);
  if (off != h->at) {
    if (off == 0) ::rewinddir(h->dir);
    else ::seekdir(h->dir, off);
    h->at = off;
  }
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
      } else if (find(s, dir, name, p.view, e) < 0) {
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

void op_fsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  const int fd = handle_of(fi)->fd;
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) < 0 ? errno : 0);
}

void op_init(void*, fuse_conn_info* conn) {
  // Reads answered from the real file by splice, writes taken the same way where the kernel can.
  for (const unsigned cap : {FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_READ, FUSE_CAP_SPLICE_MOVE})
    if (conn->capable & cap) conn->want |= cap;
  // Pages kept while a file has not changed; the kernel's own times and sizes never stand for the
  // real file's, which the person's programs change too.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  for (const unsigned cap : {FUSE_CAP_AUTO_INVAL_DATA, FUSE_CAP_READDIRPLUS, FUSE_CAP_READDIRPLUS_AUTO,
                             FUSE_CAP_PARALLEL_DIROPS, FUSE_CAP_FLOCK_LOCKS, FUSE_CAP_POSIX_LOCKS})
    if (conn->capable & cap) conn->want |= cap;
}

fuse_lowlevel_ops make_operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write_buf = op_write_buf;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.fallocate = op_fallocate;
  ops.lseek = op_lseek;
  ops.statfs = op_statfs;
  ops.flock = op_flock;
  ops.getlk = op_getlk;
  ops.setlk = op_setlk;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& served_operations() {
  static const fuse_lowlevel_ops ops = make_operations();
  return ops;
}

}  // namespace tolvet::platform
