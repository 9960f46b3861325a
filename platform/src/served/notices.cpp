// What a served folder tells the kernel of its entries, told by a thread of the mount's own. The kernel
// takes a notice of a folder's entry under that folder's lock, which it holds while a call in the
// folder (a listing, a look-up) waits for its answer: a notice told from a thread that answers calls,
// or that a serving thread waits on, could wait for itself. The notifier answers none and no serving
// thread ever waits on it, so each notice it tells is taken once the calls it waits behind are answered.
//
// The mount's watchdog too: a call a serving thread has taken and not answered past a bound is said in
// the program's log, with its kind and the folder it came in.
#include "served/ops.hpp"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvet::platform {

using namespace serving;

namespace {


// How long a caller that waits for its notices to be told waits at most: a notice waits only behind
// calls being answered.
constexpr auto kToldWithin = std::chrono::seconds(10);

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The serving thread's own slot of the mount it serves (each serving thread serves one mount).
struct Slot {
  const ServedFolder::State* of = nullptr;
  Serving* slot = nullptr;
  ~Slot() {
    if (slot) slot->used = false;
  }
};
thread_local Slot this_thread;

}  // namespace

void ServedFolder::State::start_notifying() {
  notifier = std::thread([this] {
    std::unique_lock g(notice_lock);
    for (;;) {
      notice_wake.wait(g, [&] { return notices_stop || !notices.empty(); });
      if (notices_stop) return;
      Notice n = std::move(notices.front());
      notices.pop_front();
      g.unlock();
      if (n.trim && n.dir == 0) {
        // The folders held longest forgotten, where the mount holds more than it keeps.
        trims_pending = 0;
        trim_now();
      }
      // A name gone whose entry the kernel held: the run's watchers of its folder hear it went.
      const bool deleted =
          n.gone && fuse_lowlevel_notify_delete(session, n.dir, n.gone, n.name.c_str(), n.name.size()) == 0;
      if (n.dir && !deleted) {
        // Looked up again at its next use, never dropped under a process that works in it.
        int e = -ENOSYS;
        if (expire_only.load()) {
          e = fuse_lowlevel_notify_expire_entry(session, n.dir, n.name.c_str(), n.name.size(), FUSE_LL_EXPIRE_ONLY);
          if (e == -ENOSYS) expire_only = false;
        }
        if (e == -ENOSYS) fuse_lowlevel_notify_inval_entry(session, n.dir, n.name.c_str(), n.name.size());
      }
      if (n.node) fuse_lowlevel_notify_inval_inode(session, n.node, n.pages ? 0 : -1, 0);
      g.lock();
      ++notices_told;
      notice_told.notify_all();
    }
  });
}

void ServedFolder::State::stop_notifying() {
  {
    std::lock_guard g(notice_lock);
    notices_stop = true;
    notices_told = notices_queued;
    notices.clear();
  }
  notice_wake.notify_all();
  notice_told.notify_all();
  if (notifier.joinable()) notifier.join();
}

void ServedFolder::State::tell(std::vector<Notice> told, bool wait) {
  if (told.empty() && !wait) return;
  std::unique_lock g(notice_lock);
  if (notices_stop) return;
  for (Notice& n : told) notices.push_back(std::move(n));
  notices_queued += told.size();
  // Waited for: these and every notice queued before them (the watch's own among them).
  const std::uint64_t mine = notices_queued;
  if (!told.empty()) notice_wake.notify_one();
  if (wait) notice_told.wait_for(g, kToldWithin, [&] { return notices_stop || notices_told >= mine; });
}

Serving* ServedFolder::State::serving_slot() {
  if (this_thread.of == this) return this_thread.slot;
  std::lock_guard g(serving_lock);
  Serving* free = nullptr;
  for (Serving& s : serving_calls)
    if (!s.used.load()) {
      free = &s;
      break;
    }
  if (!free) free = &serving_calls.emplace_back();
  free->used = true;
  free->since = 0;
  if (this_thread.slot) this_thread.slot->used = false;
  this_thread = Slot{this, free};
  return free;
}

bool ServedFolder::State::trims_elsewhere() {
  const fuse_ino_t here = this_thread.of == this && this_thread.slot ? this_thread.slot->ino.load() : 0;
  return here == 0 || trimming_in.load() != here;
}

namespace serving {

Serving* call_begins(fuse_req_t req, Request kind, fuse_ino_t ino) {
  Serving* s = of(req).serving_slot();
  s->kind.store(static_cast<std::size_t>(kind), std::memory_order_relaxed);
  s->ino.store(ino, std::memory_order_relaxed);
  s->said.store(false, std::memory_order_relaxed);
  s->since.store(steady_ns(), std::memory_order_release);
  return s;
}

void call_ends(Serving* slot) { slot->since.store(0, std::memory_order_release); }

}  // namespace serving

void ServedFolder::State::look_for_stuck_calls() {
  const std::int64_t now = steady_ns();
  const std::int64_t bound = std::chrono::duration_cast<std::chrono::nanoseconds>(kUnanswered).count();
  std::vector<std::pair<std::size_t, fuse_ino_t>> stuck;
  std::vector<std::int64_t> for_ns;
  {
    std::lock_guard g(serving_lock);
    for (Serving& s : serving_calls) {
      const std::int64_t since = s.since.load(std::memory_order_acquire);
      if (since == 0 || now - since < bound || s.said.exchange(true)) continue;
      stuck.emplace_back(s.kind.load(), s.ino.load());
      for_ns.push_back(now - since);
    }
  }
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    std::string where = folder.native();
    if (const auto n = node(stuck[i].second)) {
      const Parts p = parts_of(*n);
      std::filesystem::path at = real_path(p.view);
      where = S_ISDIR(n->kind) ? at.native() : at.parent_path().native();
    }
    std::fprintf(stderr, "[served] a %s call in %s unanswered for %.1f s\n", request_name(stuck[i].first), where.c_str(),
                 static_cast<double>(for_ns[i]) / 1e9);
  }
}

void ServedFolder::State::abort_connection() {
  const dev_t dev = mount_dev.load();
  if (dev != 0 && major(dev) == 0) {
    // The kernel's own control of its FUSE connections, where it is mounted.
    const std::string at = "/sys/fs/fuse/connections/" + std::to_string(minor(dev)) + "/abort";
    if (const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
      const bool done = ::write(fd, "1", 1) == 1;
      ::close(fd);
      if (done) return;
    }
  }
  // A forced unmount ends the connection first, whether or not the mount is then busy; an ordinary
  // account may not, and its connection ends with the device's close once its loop has stopped.
  if (!mount_point.empty()) (void)::umount2(mount_point.c_str(), MNT_FORCE);
}

namespace {

// The mount namespace the link `at` (a process's `ns/mnt`) names, or empty.
std::string namespace_at(const std::string& at) {
  char buf[64];
  const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
  return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Whether some process of a run holds an inotify watch on an entry of the mount on device `dev` (its
// descriptors' fdinfo names each watch's device, as the kernel numbers it). A run's processes work
// in a mount namespace of their own, where the mount is bound at the folder's place: those in this
// program's own (the person's programs, the program itself) are in no run, and their descriptors are
// never looked through.
bool watched_by_any(dev_t dev) {
  if (dev == 0) return false;
  char want[32];
  std::snprintf(want, sizeof want, "sdev:%lx ", static_cast<unsigned long>((major(dev) << 20) | minor(dev)));
  const std::string own = namespace_at("/proc/self/ns/mnt");
  DIR* procs = ::opendir("/proc");
  if (!procs) return false;
  bool seen = false;
  while (!seen) {
    const dirent* p = ::readdir(procs);
    if (!p) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    if (!own.empty() && namespace_at(std::string("/proc/") + p->d_name + "/ns/mnt") == own) continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;
    while (const dirent* f = ::readdir(d)) {
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(d), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::strcmp(target, "anon_inode:inotify") != 0) continue;
      std::ifstream info(std::string("/proc/") + p->d_name + "/fdinfo/" + f->d_name);
      for (std::string line; std::getline(info, line);)
        if (line.starts_with("inotify ") && line.find(want) != std::string::npos) seen = true;
      if (seen) break;
    }
    ::closedir(d);
  }
  ::closedir(procs);
  return seen;
}

}  // namespace

void ServedFolder::State::note_unheard(const std::vector<std::filesystem::path>& changed) {
  if (changed.empty()) return;
  {
    std::lock_guard g(lock);
    if (unheard.size() >= kMostUnheard) return;
  }
  // What a look found, a watcher or none, stands a moment: a burst of changes (a checkout) is one
  // look through the processes' descriptors, not one for each change read.
  const std::int64_t now = steady_ns();
  if (watchers_looked == 0 || now - watchers_looked > 250'000'000) {
    watchers_looked = now;
    watchers_seen = watched_by_any(mount_dev.load());
  }
  if (!watchers_seen) return;
  std::lock_guard g(lock);
  for (const std::filesystem::path& p : changed)
    if (unheard.size() < kMostUnheard && std::find(unheard.begin(), unheard.end(), p) == unheard.end())
      unheard.push_back(p);
}

namespace serving {

dev_t device_of_mount(const std::filesystem::path& at) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  for (int lines = 0; lines < 100000 && std::getline(table, line); ++lines) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point != at.native()) continue;
    unsigned maj = 0, min = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &maj, &min) != 2) return 0;
    return makedev(maj, min);
  }
  return 0;
}

}  // namespace serving

}  // namespace tolvet::platform
