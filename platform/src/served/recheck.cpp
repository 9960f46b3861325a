// A kept mount's files looked at again when a run starts in it. A change made through a shared mapping
// of a real file tells no watch (the kernel sends no event for a write to a mapping, nor for its
// msync), but it shows in the file's change time: every file the kernel holds that changed since the
// last look has its attributes and pages forgotten, so that the run sees the file as it is now.
#include "served/state.hpp"

#include <time.h>

namespace tolvet::platform {

namespace {

// Files looked at, at most, when a run starts: past it, the kernel is told to ask again for the rest's
// attributes (and drops their pages where their times changed).
constexpr std::size_t kMostRechecked = 200'000;
// How far before the last look a change time still counts as new: file times are taken from a clock
// that may lag the one read here.
constexpr time_t kSlackSeconds = 1;

bool before(const timespec& a, const timespec& b) { return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec); }

}  // namespace

void ServedFolder::State::recheck_files() {
  timespec since = checked;
  since.tv_sec -= kSlackSeconds;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &checked);
  struct Held {
    std::shared_ptr<Node> dir;
    std::string name;
    fuse_ino_t id;
  };
  std::vector<Held> held;
  std::vector<fuse_ino_t> rest;
  {
    std::lock_guard g(nodes_lock);
    for (const auto& [id, n] : nodes) {
      if (!S_ISREG(n->kind) || !n->keyed || !n->parent) continue;
      if (held.size() < kMostRechecked) held.push_back({n->parent, n->name, id});
      else rest.push_back(id);
    }
  }
  std::vector<fuse_ino_t> changed;
  for (const Held& h : held) {
    struct stat st {};
    if (::fstatat(h.dir->fd, h.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!before(st.st_ctim, since)) changed.push_back(h.id);
  }
  // Told with no lock held: the kernel may wait on a call this server is answering meanwhile.
  for (const fuse_ino_t id : changed) fuse_lowlevel_notify_inval_inode(session, id, 0, 0);
  for (const fuse_ino_t id : rest) fuse_lowlevel_notify_inval_inode(session, id, -1, 0);
}

}  // namespace tolvet::platform
