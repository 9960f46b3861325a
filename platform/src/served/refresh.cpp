// What a kept mount's runs find current: the entries the kernel read from, looked at through the mount
// once a run ends, and the folders no watch tells of whose entries were kept, looked at as a run
// starts.
//
// The kernel
// takes a file's access time as stale whenever it reads the file's pages (a folder's, its listing),
// and asks for its attributes at the next look, one entry at a time: the folder's second run would
// wait for a call per file its first one read. The program itself looks at each meanwhile, so that the
// kernel holds them current again before the next run; the calls are answered from what the entries
// hold where the watch vouches for it.
#include "served/prepare.hpp"
#include "served/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <unordered_set>

namespace tolvet::platform {

namespace {

// Entries one thread looks at alone; past it, `kLookers` threads share them.
constexpr std::size_t kOneLooker = 2048;
constexpr std::size_t kLookers = 4;

// The refreshes under way in every mount, for `settle_refreshes`.
struct Refreshing {
  std::mutex lock;
  std::condition_variable done;
  std::size_t under_way = 0;
};

Refreshing& refreshing() {
  static Refreshing* r = new Refreshing;  // used until the program's very end
  return *r;
}

}  // namespace

namespace serving {

void settle_refreshes() {
  Refreshing& r = refreshing();
  std::unique_lock g(r.lock);
  r.done.wait(g, [&] { return r.under_way == 0; });
}

}  // namespace serving

void ServedFolder::State::refresh_read() {
  stop_refreshing();
  // The paths through the mount of those the kernel holds still, by the names they have now: the first
  // so many.
  std::vector<fuse_ino_t> ids;
  {
    std::lock_guard g(read_lock);
    ids.swap(read_ids);
  }
  std::vector<std::string> paths;
  {
    std::lock_guard g(nodes_lock);
    std::vector<const Node*> way;
    for (const fuse_ino_t id : ids) {
      const auto it = nodes.find(id);
      if (it == nodes.end()) continue;
      const std::shared_ptr<Node>& n = *it;
      if (!n->read.exchange(false, std::memory_order_relaxed) || paths.size() >= serving::kMostRefreshed) continue;
      way.clear();
      bool named = true;
      for (const Node* at = n.get(); at->parent; at = at->parent.get()) {
        if (!at->keyed) named = false;
        way.push_back(at);
      }
      if (!named) continue;
      std::string p = mount_point.native();
      for (auto w = way.rbegin(); w != way.rend(); ++w) {
        p += '/';
        p += (*w)->name;
      }
      paths.push_back(std::move(p));
    }
  }
  if (paths.empty()) return;
  {
    Refreshing& r = refreshing();
    std::lock_guard g(r.lock);
    ++r.under_way;
  }
  refresh_stop = false;
  refresher = std::thread([this, paths = std::move(paths)] {
    const auto look = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to && !refresh_stop.load(std::memory_order_relaxed); ++i) {
        struct stat st {};
        (void)::lstat(paths[i].c_str(), &st);
      }
    };
    const std::size_t ways = paths.size() < kOneLooker ? 1 : kLookers;
    std::vector<std::future<void>> others;
    for (std::size_t w = 1; w < ways; ++w)
      others.push_back(std::async(std::launch::async, look, paths.size() * w / ways, paths.size() * (w + 1) / ways));
    look(0, paths.size() / ways);
    for (auto& o : others) o.get();
    Refreshing& r = refreshing();
    std::lock_guard g(r.lock);
    --r.under_way;
    r.done.notify_all();
  });
}

void ServedFolder::State::keep_unwatched(const Node& dir) {
  {
    std::lock_guard g(nodes_lock);
    if (kept_unwatched.count(dir.id)) return;
  }
  struct stat st {};
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) return;
  std::lock_guard g(nodes_lock);
  kept_unwatched.emplace(dir.id, st.st_ctim);
}

void ServedFolder::State::check_unwatched() {
  std::vector<std::pair<std::shared_ptr<Node>, timespec>> dirs;
  {
    std::lock_guard g(nodes_lock);
    for (auto it = kept_unwatched.begin(); it != kept_unwatched.end();) {
      const auto n = nodes.find(it->first);
      if (n == nodes.end()) {
        it = kept_unwatched.erase(it);
        continue;
      }
      dirs.emplace_back(*n, it->second);
      ++it;
    }
  }
  // A folder whose entries came, went or were renamed since has its listing forgotten, and each entry
  // the kernel holds of it that is not there as it was (forgetting the others would forget what the
  // kernel holds below them too).
  std::unordered_set<fuse_ino_t> changed;
  for (const auto& [dir, then] : dirs) {
    struct stat st {};
    if (::fstat(dir->fd, &st) == 0 && st.st_ctim.tv_sec == then.tv_sec && st.st_ctim.tv_nsec == then.tv_nsec) continue;
    changed.insert(dir->id);
    std::lock_guard g(nodes_lock);
    kept_unwatched[dir->id] = st.st_ctim;
  }
  if (changed.empty()) return;
  attrs_void();
  struct Name {
    std::shared_ptr<Node> dir;
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Name> names;
  {
    std::lock_guard g(nodes_lock);
    for (const std::shared_ptr<Node>& n : nodes) {
      if (n->keyed && n->parent && changed.count(n->parent->id)) names.push_back({n->parent, std::string(n->name), n->dev, n->ino});
      for (const auto& [d, name] : n->also)
        if (changed.count(d->id)) names.push_back({d, name, n->dev, n->ino});
    }
  }
  std::erase_if(names, [](const Name& n) {
    struct stat st {};
    return ::fstatat(n.dir->fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == n.dev &&
           st.st_ino == n.ino;
  });
  // Told with no lock held: the kernel may wait on a call this server is answering meanwhile.
  for (const fuse_ino_t id : changed) fuse_lowlevel_notify_inval_inode(session, id, 0, 0);
  for (const Name& n : names) fuse_lowlevel_notify_inval_entry(session, n.dir->id, n.name.c_str(), n.name.size());
}

void ServedFolder::State::stop_refreshing() {
  if (!refresher.joinable()) return;
  refresh_stop = true;
  refresher.join();
}

}  // namespace tolvet::platform
