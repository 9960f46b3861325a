// A run's locks in a served folder, taken on the real file so that they and the person's refuse each
// other: a record lock or `flock` through an open file of the run's is taken on that file's real one;
// where the kernel opens files itself, on a real file per inode and lock owner, held as the disk holds
// it. The kernel tells of every close of a descriptor (FLUSH, with the closing process's owner): a
// record lock goes with any close of its owner's, as a process's lock goes on the disk; a lock of an
// open file (`flock`, OFD) goes once no process of the taker's holds that file open any more, looked
// for in what the kernel shows of their descriptors, and only at a close of the file.
#include "served/ops.hpp"

#include <sys/file.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace tolvet::platform::serving {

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

// The number of a namespace (`kind`: "pid", "mnt") of the process at `proc`, 0 where it is not seen.
ino_t namespace_of(const std::string& proc, const char* kind) {
  struct stat st {};
  return ::stat((proc + "/ns/" + kind).c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mounts (by their id) of the device `dev` in the table of the process at `proc`: the mount's
// own, and each place it is bound to in a run's namespace. None where the table cannot be read (a
// kernel thread's is empty).
std::optional<std::vector<int>> mounts_of(const std::string& proc, dev_t dev) {
  std::vector<int> ids;
  std::ifstream table(proc + "/mountinfo");
  std::string line;
  int lines = 0;
  for (; lines < 100000 && std::getline(table, line); ++lines) {
    int id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    if (std::sscanf(line.c_str(), "%d %d %u:%u", &id, &parent, &major, &minor) == 4 && makedev(major, minor) == dev)
      ids.push_back(id);
  }
  if (lines == 0) return std::nullopt;
  return ids;
}

// Whether the descriptor `name` of the folder `fdinfo` (a process's /proc/N/fdinfo) is of the inode
// `ino` in one of `mounts`: as its `fstat` says, from what the kernel shows of it, which asks the
// file system nothing.
bool of_file(int fdinfo, const char* name, const std::vector<int>& mounts, ino_t ino) {
  Fd f{::openat(fdinfo, name, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  char buf[4096];
  const ssize_t got = ::read(f.fd, buf, sizeof buf - 1);
  if (got <= 0) return false;
  buf[got] = '\0';
  const char* at_ino = std::strstr(buf, "\nino:");
  const char* at_mnt = std::strstr(buf, "\nmnt_id:");
  if (!at_mnt) return false;
  const int mnt = static_cast<int>(std::strtol(at_mnt + 8, nullptr, 10));
  if (std::find(mounts.begin(), mounts.end(), mnt) == mounts.end()) return false;
  // A kernel that shows no inode number: any file of the mount may be the one, and the lock stays.
  return !at_ino || std::strtoull(at_ino + 5, nullptr, 10) == ino;
}

// Of the pid namespaces `wanted` (0 standing for any), those in which a process holds a descriptor of
// the file the run sees as (`dev`, `ino`) on the mount; all of them where /proc cannot be read.
std::vector<ino_t> holding_in(const std::vector<ino_t>& wanted, dev_t dev, ino_t ino) {
  DIR* procs = ::opendir("/proc");
  if (!procs) return wanted;
  const auto has = [](const std::vector<ino_t>& v, ino_t x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  const bool any = has(wanted, 0);
  std::vector<ino_t> found;
  std::vector<std::pair<ino_t, std::vector<int>>> tables;  // by mount namespace
  for (const dirent* d; found.size() < wanted.size() && (d = ::readdir(procs));) {
    if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
    const std::string proc = std::string("/proc/") + d->d_name;
    // What a holder here would tell of: the locks taken in its namespace, and those whose taker's
    // namespace is not known.
    const ino_t ns = namespace_of(proc, "pid");
    const bool tells_ns = has(wanted, ns) && !has(found, ns), tells_any = any && !has(found, 0);
    if (!tells_ns && !tells_any) continue;
    const ino_t mnt = namespace_of(proc, "mnt");
    auto t = std::find_if(tables.begin(), tables.end(), [&](const auto& k) { return mnt != 0 && k.first == mnt; });
    if (t == tables.end()) {
      std::optional<std::vector<int>> ids = mounts_of(proc, dev);
      if (!ids) continue;
      t = tables.insert(tables.end(), {mnt, std::move(*ids)});
    }
    if (t->second.empty()) continue;
    DIR* fds = ::opendir((proc + "/fdinfo").c_str());
    if (!fds) continue;
    bool held = false;
    for (const dirent* f; !held && (f = ::readdir(fds));)
      held = f->d_name[0] != '.' && of_file(::dirfd(fds), f->d_name, t->second, ino);
    ::closedir(fds);
    if (!held) continue;
    if (tells_ns) found.push_back(ns);
    if (tells_any && !has(found, 0)) found.push_back(0);
  }
  ::closedir(procs);
  return found;
}

// Keeps the count of owners that may hold a lock beside the table (`files_lock` held).
void counted(State& s) { s.lock_owners.store(s.locked.size(), std::memory_order_release); }

}  // namespace

int lock_file(fuse_req_t req, State& s, fuse_ino_t ino, fuse_file_info* fi, Locking how, std::shared_ptr<Held>& keep,
              int& err, bool flock) {
  if (Handle* h = handle_of(fi)) return h->fd;
  const std::pair<fuse_ino_t, std::uint64_t> key{ino, fi ? fi->lock_owner : 0};
  {
    std::lock_guard g(s.files_lock);
    if (const auto it = s.locked.find(key); it != s.locked.end()) {
      keep = it->second;
      if (how == Locking::all_off) s.locked.erase(it), counted(s);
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
  const std::shared_ptr<Node> n = s.node(ino);
  if (!n) return err = ENOENT, -1;
  // A real file of its own per lock owner, so that the run's owners refuse each other as the
  // person's do; it stays open while it may hold a lock.
  auto h = std::make_shared<Held>();
  h->id = ino;
  h->flock = flock;
  h->seen_ino = n->ino;
  h->taker_ns = namespace_of("/proc/" + std::to_string(fuse_req_ctx(req)->pid), "pid");
  // Open for writing where the account may, as a write lock asks.
  const std::string path = proc_path(any->fd);
  h->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (h->fd < 0) h->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (h->fd < 0) return err = errno, -1;
  std::lock_guard g(s.files_lock);
  keep = s.locked.emplace(key, h).first->second;
  counted(s);
  return keep->fd;
}

namespace {

// An owner's real file that never held a lock, its lock refused: let go of, so that what the mount
// keeps of lock owners is what holds a lock.
void idle(State& s, const std::shared_ptr<Held>& keep) {
  if (!keep || keep->holding) return;
  std::lock_guard g(s.files_lock);
  std::erase_if(s.locked, [&](const auto& k) { return k.second == keep && !keep->holding; });
  counted(s);
}

// Takes a lock by `attempt` (which never waits) and answers the kernel: at once where it is refused, or
// where the run does not wait for it; once the mount is told what changed meanwhile where it is taken;
// else later, from the mount's lock waits, which a serving thread never waits in. Past their bound the
// run is told the system has no lock to give.
template <typename Attempt>
void lock_with(fuse_req_t req, State& s, bool wait, bool taking, const std::shared_ptr<Held>& keep, Attempt attempt) {
  int e = 0;
  while ((e = attempt() == 0 ? 0 : errno) == EINTR) {
  }
  if (e == 0 && taking) {
    if (keep) keep->holding = true;
    return s.answer_taken(req);
  }
  if (e == 0 || !wait || (e != EAGAIN && e != EWOULDBLOCK && e != EACCES)) {
    if (e != 0) idle(s, keep);
    return (void)fuse_reply_err(req, e);
  }
  const bool waits = s.lock_waits.wait(req, [keep, attempt]() mutable {
    const int got = attempt() == 0 ? 0 : errno;
    if (got == 0 && keep) keep->holding = true;
    return got;
  });
  if (!waits) {
    idle(s, keep);
    fuse_reply_err(req, ENOLCK);
  }
}

}  // namespace

namespace {

// A descriptor of the entry `ino` closed by the lock owner `owner` (a process's): its record locks go
// at once, as on the disk. A lock of an open file (`flock`, OFD) another owner took goes where no
// process of its taker's holds the file open now: it went with its open file's last descriptor.
void closed(State& s, fuse_ino_t ino, std::uint64_t owner) {
  std::vector<std::shared_ptr<Held>> others;
  {
    std::lock_guard g(s.files_lock);
    for (auto it = s.locked.lower_bound({ino, 0}); it != s.locked.end() && it->first.first == ino;) {
      if (it->first.second == owner) {
        it = s.locked.erase(it);
        continue;
      }
      others.push_back(it->second);
      ++it;
    }
    counted(s);
  }
  if (others.empty()) return;
  const dev_t dev = mount_device(s);
  if (dev == 0) return;
  // One look for all of them: where the file is held open still.
  std::vector<ino_t> wanted;
  for (const std::shared_ptr<Held>& h : others)
    if (std::find(wanted.begin(), wanted.end(), h->taker_ns) == wanted.end()) wanted.push_back(h->taker_ns);
  const std::vector<ino_t> holding = holding_in(wanted, dev, others.front()->seen_ino);
  std::vector<const Held*> gone;
  for (const std::shared_ptr<Held>& h : others)
    if (std::find(holding.begin(), holding.end(), h->taker_ns) == holding.end()) gone.push_back(h.get());
  if (gone.empty()) return;
  std::lock_guard g(s.files_lock);
  std::erase_if(s.locked, [&](const auto& k) { return std::find(gone.begin(), gone.end(), k.second.get()) != gone.end(); });
  counted(s);
}

}  // namespace

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  State& s = of(req);
  // Answered at once where the mount holds no lock: a close costs no more than the trip here.
  if (!handle_of(fi) && s.lock_owners.load(std::memory_order_acquire) != 0) closed(s, ino, fi->lock_owner);
  fuse_reply_err(req, 0);
}

// The run's `flock` taken on the real file, seen by the person's programs and theirs by the run.
void op_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
  std::shared_ptr<Held> keep;
  int err = 0;
  const int fd = lock_file(req, of(req), ino, fi, (op & LOCK_UN) ? Locking::all_off : Locking::take, keep, err, true);
  if (fd < 0) return (void)fuse_reply_err(req, err);
  const bool wait = !(op & LOCK_NB) && !(op & LOCK_UN);
  lock_with(req, of(req), wait, !(op & LOCK_UN), keep, [keep, fd, op] { return ::flock(fd, op | LOCK_NB); });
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
  lock_with(req, of(req), sleep != 0 && l.l_type != F_UNLCK, l.l_type != F_UNLCK, keep,
            [keep, fd, l]() mutable { return ::fcntl(fd, F_OFD_SETLK, &l); });
}

}  // namespace tolvet::platform::serving
