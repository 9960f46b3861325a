// The changes of names in a served folder: making files, folders and links, removing them, a second
// name for a file and a move, each where the rules let the run, with the kernel's entries kept to match.
#include "served/ops.hpp"

namespace tolvet::platform::serving {

std::shared_ptr<Node> changing(fuse_req_t req, State& s, fuse_ino_t parent, const char* name, Parts& p,
                               Reach* reach) {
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

namespace {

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

}  // namespace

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

namespace {

// The kernel's entry `name` of `parent` is no longer found there.
void unkey(State& s, fuse_ino_t parent, std::string_view name) {
  std::lock_guard g(s.nodes_lock);
  const std::string k = State::key(parent, name);
  const auto it = s.by_name.find(k);
  if (it == s.by_name.end()) return;
  serving::unkey(s, *it->second, k);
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

}  // namespace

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
    // Two names of one file: the disk leaves both as they were.
    if (moved && moved == other) return (void)fuse_reply_err(req, 0);
    const bool exchange = flags & RENAME_EXCHANGE;
    if (other && !exchange) unkey(s, *other, to_key);
    if (moved) rekey(s, *moved, from_key, to_dir, newname);
    if (other && exchange) rekey(s, *other, to_key, from_dir, name);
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

}  // namespace tolvet::platform::serving
