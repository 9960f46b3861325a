// A kept mount's files looked at again when a run starts in it. A change made through a shared mapping
// of a real file tells no watch (the kernel sends no event for a write to a mapping, nor for its
// msync), but only a process that opened the file for writing maps it so, and the close of such a
// descriptor tells the watch: those files, and only those, are looked at again when a run starts, and
// each whose change time moved since the last look has its attributes and pages forgotten, so that the
// run sees the file as it is now. Every other file the kernel holds the watch keeps current, and a run
// starts with no look at it.
#include "served/prepare.hpp"
#include "served/state.hpp"

#include <time.h>

namespace tolvet::platform {

namespace {

// Files looked at, at most, when a run starts: past it, the kernel is told to ask again for the rest's
// attributes (and drops their pages where their times changed), each when it is next looked at.
constexpr std::size_t kMostRechecked = 4096;
// How far before the last look a change time still counts as new: file times are taken from a clock
// that may lag the one read here.
constexpr time_t kSlackSeconds = 1;
// Files looked at so far as runs started, in every mount.
std::atomic<std::uint64_t> looked_at_start{0};

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

namespace serving {

std::uint64_t files_looked_at_start() { return looked_at_start.load(); }

}  // namespace serving

void ServedFolder::State::written_shut(fuse_ino_t id) {
  std::lock_guard g(nodes_lock);
  if (std::find(maybe_mapped.begin(), maybe_mapped.end(), id) != maybe_mapped.end()) return;
  if (maybe_mapped.size() < serving::kMostMaybeMapped) maybe_mapped.push_back(id);
}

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
    // Those the kernel forgot since are let go: it asks of them anew when it finds them again.
    std::erase_if(maybe_mapped, [&](fuse_ino_t id) {
      const auto it = nodes.find(id);
      if (it == nodes.end()) return true;
      const Node& n = *it->second;
      if (!S_ISREG(n.kind) || !n.keyed || !n.parent) return false;
      if (held.size() < kMostRechecked) held.push_back({n.parent, n.name, id});
      else rest.push_back(id);
      return false;
    });
  }
  std::vector<fuse_ino_t> changed;
  for (const Held& h : held) {
    struct stat st {};
    if (::fstatat(h.dir->fd, h.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    looked_at_start.fetch_add(1, std::memory_order_relaxed);
    if (!before(st.st_ctim, since)) changed.push_back(h.id);
  }
  if (!changed.empty() || !rest.empty()) attrs_void();
  // Told with no lock held: the kernel may wait on a call this server is answering meanwhile.
  for (const fuse_ino_t id : changed) fuse_lowlevel_notify_inval_inode(session, id, 0, 0);
  for (const fuse_ino_t id : rest) fuse_lowlevel_notify_inval_inode(session, id, -1, 0);
}

}  // namespace tolvet::platform
