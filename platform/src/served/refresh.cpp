// A kept mount's entries the kernel read from, looked at through the mount once a run ends. The kernel
// takes a file's access time as stale whenever it reads the file's pages (a folder's, its listing),
// and asks for its attributes at the next look, one entry at a time: the folder's second run would
// wait for a call per file its first one read. The program itself looks at each meanwhile, so that the
// kernel holds them current again before the next run; the calls are answered from what the entries
// hold where the watch vouches for it.
#include "served/prepare.hpp"
#include "served/state.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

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
  std::unordered_set<fuse_ino_t> ids;
  {
    std::lock_guard g(read_lock);
    ids.swap(read_since);
  }
  // The paths through the mount of those the kernel holds still, by the names they have now.
  std::vector<std::string> paths;
  {
    std::lock_guard g(nodes_lock);
    paths.reserve(ids.size());
    std::vector<const Node*> way;
    for (const fuse_ino_t id : ids) {
      const auto it = nodes.find(id);
      if (it == nodes.end()) continue;
      way.clear();
      bool named = true;
      for (const Node* at = it->second.get(); at->parent; at = at->parent.get()) {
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

void ServedFolder::State::stop_refreshing() {
  if (!refresher.joinable()) return;
  refresh_stop = true;
  refresher.join();
}

}  // namespace tolvet::platform
