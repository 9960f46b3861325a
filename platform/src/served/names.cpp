// The changes of names in a served folder: making files, folders and links, removing them, a second
// name for a file and a move or an exchange, each where the rules let the run, judged with every
// entry it touches (both sides of a move, the links a moved folder holds, the source of a second
// name), with the kernel's entries kept to match. A move is judged and made as one step with every
// other change of names in the mount.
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

// The entries a moved folder holds are looked through up to this many, and this deep: past either the
// move is answered as one across file systems, so that `mv` copies entry by entry, each judged alone.
constexpr std::size_t kMostHeld = 20000;
constexpr std::size_t kDeepestHeld = 256;

// The text of the link `name` in `dir` (or of the link `dir` itself where `name` is empty), or none.
std::string link_text(int dir, const char* name) {
  char buf[4096];
  const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The entry `name` of `dir` as a call finds it: its kind, and its text where it is a link.
void describe(int dir, const char* name, ServedEntry& e) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  e.kind = st.st_mode & S_IFMT;
  if (S_ISLNK(st.st_mode)) e.target = link_text(dir, name);
}

// Adds the links the folder `name` of `dir` holds at any depth to `call`, `other` where it is the
// other side of an exchange. False where it holds more than is looked through.
bool gather_held(int dir, const char* name, bool other, ServedCall& call, std::size_t& seen) {
  struct Level {
    DIR* listing;
    std::vector<std::string> below;
  };
  std::vector<Level> stack;
  const auto open_level = [&](int at, const char* n, std::vector<std::string> below) {
    const int fd = ::openat(at, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!listing) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    stack.push_back({listing, std::move(below)});
    return true;
  };
  bool all = open_level(dir, name, {});
  while (all && !stack.empty()) {
    Level& top = stack.back();
    errno = 0;
    const dirent* d = ::readdir(top.listing);
    if (!d) {
      all = errno == 0;
      ::closedir(top.listing);
      stack.pop_back();
      continue;
    }
    const std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    if (++seen > kMostHeld) {
      all = false;
      break;
    }
    std::vector<std::string> below = top.below;
    below.emplace_back(n);
    const int at = ::dirfd(top.listing);
    ServedEntry e;
    describe(at, d->d_name, e);
    if (e.kind == S_IFLNK) {
      call.held.push_back({other, std::move(below), std::move(e.target)});
    } else if (e.kind == S_IFDIR) {
      if (stack.size() >= kDeepestHeld || !open_level(at, d->d_name, std::move(below))) all = false;
    }
  }
  for (Level& l : stack) ::closedir(l.listing);
  return all;
}

ServedCall call_of(ServedCall::Kind kind, ServedEntry from, ServedEntry to = {}) {
  ServedCall c;
  c.kind = kind;
  c.from = std::move(from);
  c.to = std::move(to);
  return c;
}

// Asks the rules about `call`: the kernel is answered where they refuse it, and the refusal kept.
bool judged(fuse_req_t req, State& s, ServedCall& call) {
  call.root = s.root;
  const ServedVerdict v = s.rules()->judge(call);
  if (v.error == 0) return true;
  if (!v.told.empty()) {
    const std::vector<std::string_view> told(v.told.begin(), v.told.end());
    s.refused(told, Reach::write, ServedRefusal::Tried::link);
  }
  fuse_reply_err(req, v.error);
  return false;
}

}  // namespace

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  State& s = of(req);
  std::shared_lock order(s.names_order);
  // Devices are never made for a run.
  if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return (void)fuse_reply_err(req, EPERM);
  Parts p;
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p);
  if (!dir) return;
  ServedCall call = call_of(ServedCall::Kind::make, {p.view, mode & S_IFMT, {}});
  if (!judged(req, s, call)) return;
  if (::mknodat(dir->fd, name, (mode & S_IFMT) | kept_mode(mode, false), rdev) < 0)
    return (void)fuse_reply_err(req, disk_error(s, errno));
  reply_made(req, s, dir, name, p.view);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  State& s = of(req);
  std::shared_lock order(s.names_order);
  Parts p;
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p);
  if (!dir) return;
  ServedCall call = call_of(ServedCall::Kind::make, {p.view, S_IFDIR, {}});
  if (!judged(req, s, call)) return;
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
  const NameKey k = State::key(parent, name);
  const auto it = s.by_name.find(k);
  if (it == s.by_name.end()) return;
  serving::unkey(s, *it->second, k);
}

void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, int flags) {
  State& s = of(req);
  std::shared_lock order(s.names_order);
  Parts p;
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p);
  if (!dir) return;
  ServedCall call = call_of(ServedCall::Kind::remove, {p.view, 0, {}});
  describe(dir->fd, name, call.from);
  if (!judged(req, s, call)) return;
  if (flags == 0) keep_before_gone(s, parent, name);
  if (::unlinkat(dir->fd, name, flags) < 0) return (void)fuse_reply_err(req, errno);
  unkey(s, parent, name);
  fuse_reply_err(req, 0);
}

}  // namespace

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, 0); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, AT_REMOVEDIR); }

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  State& s = of(req);
  std::shared_lock order(s.names_order);
  Parts p;
  const std::shared_ptr<Node> dir = changing(req, s, parent, name, p);
  if (!dir) return;
  ServedCall call = call_of(ServedCall::Kind::symlink, {p.view, S_IFLNK, target});
  if (!judged(req, s, call)) return;
  if (::symlinkat(target, dir->fd, name) < 0) return (void)fuse_reply_err(req, disk_error(s, errno));
  reply_made(req, s, dir, name, p.view);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  State& s = of(req);
  if (flags & RENAME_WHITEOUT) return (void)fuse_reply_err(req, EINVAL);
  // From its judging until the kernel's entries follow it, no other name is made, moved or removed
  // in the mount: nothing comes to stand below a moving folder judged where it no longer stands,
  // and no entry turns into a folder between its judging and its move.
  std::unique_lock order(s.names_order);
  Parts from, to;
  const std::shared_ptr<Node> from_dir = changing(req, s, parent, name, from);
  if (!from_dir) return;
  const std::shared_ptr<Node> to_dir = changing(req, s, newparent, newname, to);
  if (!to_dir) return;
  // Each side as it stands, and the links a moved folder holds, which come to stand elsewhere.
  ServedCall call = call_of(flags & RENAME_EXCHANGE ? ServedCall::Kind::exchange : ServedCall::Kind::rename,
                            {from.view, 0, {}}, {to.view, 0, {}});
  describe(from_dir->fd, name, call.from);
  describe(to_dir->fd, newname, call.to);
  std::size_t seen = 0;
  if (call.from.kind == S_IFDIR) call.held_all = gather_held(from_dir->fd, name, false, call, seen);
  if (call.held_all && call.kind == ServedCall::Kind::exchange && call.to.kind == S_IFDIR)
    call.held_all = gather_held(to_dir->fd, newname, true, call, seen);
  if (!judged(req, s, call)) return;
  if (!(flags & RENAME_EXCHANGE)) keep_before_gone(s, newparent, newname);
  if (::renameat2(from_dir->fd, name, to_dir->fd, newname, flags) < 0) return (void)fuse_reply_err(req, disk_error(s, errno));
  {
    std::lock_guard g(s.nodes_lock);
    const NameKey from_key = State::key(parent, name), to_key = State::key(newparent, newname);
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
  std::shared_lock order(s.names_order);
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
  // A second name of a link is a link made there.
  ServedCall call = call_of(ServedCall::Kind::link, {from.view, n->kind & S_IFMT, {}}, {to.view, 0, {}});
  if (S_ISLNK(n->kind)) call.from.target = link_text(at.fd, "");
  if (!judged(req, s, call)) return;
  if (::linkat(AT_FDCWD, proc_path(at.fd).c_str(), dir->fd, newname, AT_SYMLINK_FOLLOW) < 0)
    return (void)fuse_reply_err(req, disk_error(s, errno));
  reply_made(req, s, dir, newname, to.view);
}

}  // namespace tolvet::platform::serving
