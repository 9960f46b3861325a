// A kept mount's files looked at again when a run starts in it. A change made through a shared mapping
// of a real file tells no watch (the kernel sends no event for a write to a mapping, nor for its
// msync), but it shows in the file's change time: every file the kernel holds that changed since the
// last look has its attributes and pages forgotten, so that the run sees the file as it is now.
#include "served/state.hpp"

#include <time.h>

#include <future>

namespace tolvet::platform {

namespace {

// Files looked at, at most, when a run starts: past it, the kernel is told to ask again for the rest's
// attributes (and drops their pages where their times changed).
constexpr std::size_t kMostRechecked = 200'000;
// How far before the last look a change time still counts as new: file times are taken from a clock
// that may lag the one read here.
constexpr time_t kSlackSeconds = 1;
// Files one thread looks at alone; past it, `kLookers` threads share them.
constexpr std::size_t kOneLooker = 4096;
constexpr std::size_t kLookers = 4;

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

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
  // Those of held[from, to) whose change time is new.
  const auto look = [&held, since](std::size_t from, std::size_t to) {
    std::vector<fuse_ino_t> out;
    for (std::size_t i = from; i < to; ++i) {
      struct stat st {};
      if (::fstatat(held[i].dir->fd, held[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!before(st.st_ctim, since)) out.push_back(held[i].id);
    }
    return out;
  };
  // A large tree is looked at by a few threads at once, each a stretch of it: the run waits for all.
  const std::size_t ways = held.size() < kOneLooker ? 1 : kLookers;
  std::vector<std::future<std::vector<fuse_ino_t>>> others;
  for (std::size_t w = 1; w < ways; ++w)
    others.push_back(std::async(std::launch::async, look, held.size() * w / ways, held.size() * (w + 1) / ways));
  std::vector<fuse_ino_t> changed = look(0, held.size() / ways);
  for (auto& o : others)
    for (const fuse_ino_t id : o.get()) changed.push_back(id);
  // Told with no lock held: the kernel may wait on a call this server is answering meanwhile.
  for (const fuse_ino_t id : changed) fuse_lowlevel_notify_inval_inode(session, id, 0, 0);
  for (const fuse_ino_t id : rest) fuse_lowlevel_notify_inval_inode(session, id, -1, 0);
}

}  // namespace tolvet::platform
