// A run's locks in a served folder, taken on the real file so that they and the person's refuse each
// other: a record lock or `flock` through an open file of the run's is taken on that file's real one;
// where the kernel opens files itself, on a real file per inode and lock owner, let go of once the
// owner's files are closed.
#include "served/ops.hpp"

#include <sys/file.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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
