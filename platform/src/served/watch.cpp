// A served folder's watch on the real folder: every folder the kernel holds is watched (inotify), and
// each change made there by anyone (the person's editor or git, another run through another mount)
// tells the kernel to forget what it kept of that entry, so that it may keep entries, attributes and
// pages long and no run sees one gone stale; what the run itself wrote through the mount the kernel
// knows already and keeps. A mount watches a few of the account's allowance of watches, all mounts
// together a small share of it, so that the person's own watchers keep theirs: past that, and where
// the account may watch no more, what the kernel keeps of that folder's entries it keeps a moment
// only. The same thread asks the kernel to forget the folders it has held longest where the mount
// nears its bound of folders held open.
#include "served/prepare.hpp"
#include "served/state.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace tolvet::platform {

using Node = serving::Node;

namespace {

constexpr std::uint32_t kChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_CLOSE_WRITE |
    IN_ONLYDIR;

using Forget = serving::Notice;

// The watches of every mount of the program's together.
std::atomic<std::size_t> watches_in_all{0};
// Every watch refused, as where the account's are spent (`refuse_watches`).
std::atomic<bool> watches_refused{false};

// Whether the file `n` in the folder `dir` is being written by the run through the mount, or is as its
// last write left it (`nodes_lock` held).
bool own_change(const Node& dir, const Node& n, const std::string& name) {
  const Node::Rare* own = n.rare.get();
  if (!own) return false;
  if (own->own_writing > 0) return true;
  const off_t size = own->own_size;
  const std::int64_t mtime = own->own_mtime;
  if (mtime < 0 || dir.fd < 0) return false;
  struct stat st {};
  return ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == n.dev && st.st_ino == n.ino &&
         st.st_size == size && serving::nanoseconds(st.st_mtim) == mtime;
}

// Whether the entry the kernel holds as `name` in the folder `dir` is the one there now: a name the
// run made or moved there through the mount, or one the kernel looked up since it was.
bool known_entry(const Node& dir, const Node& n, const std::string& name) {
  struct stat st {};
  return dir.fd >= 0 && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == n.dev &&
         st.st_ino == n.ino;
}

// Whether the kernel holds the entry `n`, `name` in the folder `dir`, as it is now (`nodes_lock`
// held): that name leads to it still, and its attributes are those it was last answered with, its
// change time among them, which every change of them moves on. A change of attributes told of
// after that answer (the run's own, through the mount) leaves the kernel nothing to forget. Never so
// of a file shown rewritten, whose size and times the rules make.
bool held_as_is(const Node& dir, const Node& n, const std::string& name) {
  if ((n.rare && n.rare->shown.text) || n.last.mode == 0 || dir.fd < 0) return false;
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != n.dev || st.st_ino != n.ino)
    return false;
  Node::Seen now;
  now.keep(st);
  const Node::Seen& told = n.last;
  return now.mode == told.mode && now.uid == told.uid && now.gid == told.gid && now.size == told.size &&
         now.nlink == told.nlink && now.mtime == told.mtime && now.ctime == told.ctime && now.atime == told.atime &&
         now.rdev == told.rdev;
}

}  // namespace

std::size_t serving::watch_allowance() {
  static const std::size_t allowance = [] {
    Fd f{::open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY | O_CLOEXEC)};
    char buf[32] = {};
    const ssize_t got = f.fd < 0 ? -1 : ::read(f.fd, buf, sizeof buf - 1);
    const long v = got > 0 ? std::strtol(buf, nullptr, 10) : 0;
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{8192};
  }();
  return allowance;
}

void serving::refuse_watches(bool refuse) { watches_refused = refuse; }

// All mounts together keep to an eighth of the allowance.
std::size_t serving::watches_for_all() { return serving::watch_allowance() / 8; }

void ServedFolder::State::watch(Node& n) {
  const std::string at = "/proc/self/fd/" + std::to_string(n.fd);
  std::lock_guard g(watch_lock);
  if (watch_fd < 0 || watched.size() >= std::min(bounds.watches, serving::watches_share())) return;
  // Taken from the share of all mounts before the watch is asked for, so that mounts at once never
  // pass it together.
  if (watches_in_all.fetch_add(1) >= serving::watches_for_all()) {
    watches_in_all.fetch_sub(1);
    return;
  }
  const int wd = watches_refused ? -1 : ::inotify_add_watch(watch_fd, at.c_str(), kChanges);
  if (wd < 0) {
    watches_in_all.fetch_sub(1);
    return;
  }
  auto& ids = watched[wd];
  // The same folder watched again (under another entry) is one watch.
  if (!ids.empty()) watches_in_all.fetch_sub(1);
  ids.push_back(n.id);
  n.watch = wd;
}

void ServedFolder::State::unwatch(Node& n) {
  const int wd = n.watch.exchange(-1);
  if (wd < 0) return;
  std::lock_guard g(watch_lock);
  const auto it = watched.find(wd);
  if (it == watched.end()) return;
  std::erase(it->second, n.id);
  if (it->second.empty()) {
    if (wd != git_watch && watch_fd >= 0) ::inotify_rm_watch(watch_fd, wd);
    watched.erase(it);
    watches_in_all.fetch_sub(1);
  }
}

void ServedFolder::State::watch_repository() {
  serving::Fd git{::openat(root, ".git", O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)};
  if (git.fd < 0) return;
  const std::string at = "/proc/self/fd/" + std::to_string(git.fd);
  git_watch = watches_refused ? -1 : ::inotify_add_watch(watch_fd, at.c_str(), kChanges);
}

void ServedFolder::State::start_watching() {
  watch_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  trim_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  taken_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch_stop < 0 || trim_wake < 0 || taken_wake < 0) return;
  // Where the account may watch nothing, the thread still trims.
  watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd >= 0) watch_repository();
  start_notifying();
  if (watch_fd >= 0) {
    std::lock_guard g(taken_lock);
    answering_taken = true;
  }
  lock_waits.set_taken([this](fuse_req_t req) { answer_taken(req); });
  watcher = std::thread([this] {
    pollfd fds[4] = {{watch_fd, POLLIN, 0}, {watch_stop, POLLIN, 0}, {trim_wake, POLLIN, 0}, {taken_wake, POLLIN, 0}};
    // The serving threads' calls are looked at a few times each bound.
    const int look_ms = static_cast<int>(std::chrono::milliseconds(serving::kUnanswered).count() / 4);
    for (;;) {
      if (::poll(fds, 4, look_ms) < 0 && errno != EINTR) return;
      look_for_stuck_calls();
      if (fds[1].revents) return;
      if (fds[0].revents) catch_up(false);
      if (fds[2].revents) {
        std::uint64_t n = 0;
        (void)!::read(trim_wake, &n, sizeof n);
        trim();
      }
      if (fds[3].revents) {
        std::uint64_t n = 0;
        (void)!::read(taken_wake, &n, sizeof n);
        catch_up();
        answer_all_taken();
      }
    }
  });
}

void ServedFolder::State::answer_taken(fuse_req_t req) {
  {
    std::lock_guard g(taken_lock);
    if (answering_taken) {
      taken.push_back(req);
      const std::uint64_t one = 1;
      (void)!::write(taken_wake, &one, sizeof one);
      return;
    }
  }
  fuse_reply_err(req, 0);
}

void ServedFolder::State::answer_all_taken() {
  std::vector<fuse_req_t> now;
  {
    std::lock_guard g(taken_lock);
    now.swap(taken);
  }
  for (fuse_req_t req : now) fuse_reply_err(req, 0);
}

void ServedFolder::State::stop_watching() {
  {
    // Locks taken from now on are answered at once, those taken before once the thread has ended.
    std::lock_guard g(taken_lock);
    answering_taken = false;
  }
  if (watcher.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(watch_stop, &one, sizeof one);
    watcher.join();
  }
  // What was still to be told is dropped: the mount is being taken off.
  stop_notifying();
  {
    // Its watches go with it, and no serving thread adds one meanwhile.
    std::lock_guard g(watch_lock);
    watches_in_all.fetch_sub(watched.size());
    watched.clear();
    if (watch_fd >= 0) ::close(std::exchange(watch_fd, -1));
  }
  answer_all_taken();
  // The eventfds stay until the serving threads have ended (`close_wakes`): a lookup may still ask
  // for a trim.
}

void ServedFolder::State::close_wakes() {
  if (watch_stop >= 0) ::close(std::exchange(watch_stop, -1));
  if (trim_wake >= 0) ::close(std::exchange(trim_wake, -1));
  if (taken_wake >= 0) ::close(std::exchange(taken_wake, -1));
}

bool ServedFolder::State::may_hold_folder() {
  const std::size_t held = folders_held.load(), bound = folder_bound();
  // At three quarters the kernel is asked to forget the oldest; at the bound a look-up waits a
  // moment for it where the folders to be forgotten lie in other folders, and past that holds a
  // little more (`folders_over`), refused beyond. It never waits where they lie in the folder it
  // looks in, nor in a listing: the kernel holds that folder
  // until the call is answered, and lets none of its entries go before.
  if (held * 4 >= bound * 3 && trim_wake >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(trim_wake, &one, sizeof one);
  }
  if (held < bound) return true;
  const bool may_wait = !serving::answering_listing && trims_elsewhere();
  if (may_wait) {
    std::unique_lock g(held_lock);
    if (held_less.wait_for(g, std::chrono::milliseconds(200), [&] { return folders_held.load() < folder_bound(); }))
      return true;
  }
  // Where the trims could not make room in time (a busy machine, or a folder they cannot trim in
  // now), a quarter more is held rather than the look-up refused: the trims bring it back after.
  // Past that it waits a little longer for them, within the watchdog's second.
  if (folders_held.load() < folders_over(bound)) return true;
  if (!may_wait || !trims_elsewhere()) return false;
  std::unique_lock g(held_lock);
  return held_less.wait_for(g, std::chrono::milliseconds(600),
                            [&] { return folders_held.load() < folders_over(folder_bound()); });
}

void ServedFolder::State::folder_let_go() {
  --folders_held;
  { std::lock_guard g(held_lock); }
  held_less.notify_all();
}

namespace {

// The folders of the mount on device `dev` some process works in or has as its root (their inode
// numbers, as the mount answers them): never forgotten under it.
std::vector<ino_t> folders_in_use(dev_t dev) {
  std::vector<ino_t> used;
  if (dev == 0) return used;
  DIR* procs = ::opendir("/proc");
  if (!procs) return used;
  while (const dirent* e = ::readdir(procs)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    for (const char* what : {"/cwd", "/root"}) {
      // Looked at as the kernel keeps it, asking no file system (another's may not answer).
      const std::string at = std::string("/proc/") + e->d_name + what;
      serving::Fd held{::open(at.c_str(), O_PATH | O_CLOEXEC)};
      struct statx st {};
      if (held.fd >= 0 && ::statx(held.fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &st) == 0 &&
          makedev(st.stx_dev_major, st.stx_dev_minor) == dev)
        used.push_back(st.stx_ino);
    }
  }
  ::closedir(procs);
  return used;
}

}  // namespace

void ServedFolder::State::trim() {
  // Done by the notifier, which answers no call: one asked for at a time.
  if (folders_held.load() <= folder_bound() / 2 - std::min(trim_margin.load(), folder_bound() / 4) ||
      trims_pending.exchange(1) != 0)
    return;
  Forget f;
  f.trim = true;
  tell({std::move(f)});
}

void ServedFolder::State::trim_now() {
  const std::vector<ino_t> used = folders_in_use(mount_dev.load());
  struct Old {
    fuse_ino_t id, parent;
    std::string name;
  };
  std::vector<Old> old;
  {
    std::lock_guard g(nodes_lock);
    const std::size_t bound = folder_bound(), margin = std::min(trim_margin.load(), bound / 4);
    const std::size_t held = folders_held.load(), keep = bound / 2 - margin;
    if (held <= keep) return;
    // A folder in use, and every folder on its way, stays; so does a folder holding folders held,
    // which would all go with it.
    std::unordered_set<const Node*> kept;
    for (const std::shared_ptr<Node>& n : nodes) {
      if (S_ISDIR(n->kind) && std::find(used.begin(), used.end(), n->ino) != used.end())
        for (const Node* at = n.get(); at; at = at->parent.get()) kept.insert(at);
      if (n->fd >= 0 && n->parent) kept.insert(n->parent.get());
    }
    for (const std::shared_ptr<Node>& n : nodes)
      if (n->parent && n->fd >= 0 && n->keyed && !kept.count(n.get())) old.push_back({n->id, n->parent->id, std::string(n->name)});
    // Entry numbers are given in order: the lowest were found first.
    const std::size_t drop = std::min(old.size(), held - keep);
    std::partial_sort(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(drop), old.end(),
                      [](const Old& a, const Old& b) { return a.id < b.id; });
    old.resize(drop);
  }
  // Told with no lock held; the folder each is in is named meanwhile, so that a look-up there does
  // not wait for it (the kernel holds that folder until the look-up is answered).
  for (const Old& o : old) {
    trimming_in = o.parent;
    fuse_lowlevel_notify_inval_entry(session, o.parent, o.name.c_str(), o.name.size());
  }
  trimming_in = 0;
}

void ServedFolder::State::catch_up(bool told_first) {
  if (watch_fd < 0) return;
  std::lock_guard serial(catch_lock);
  alignas(inotify_event) char buf[64 * 1024];
  std::vector<Forget> forget;
  std::vector<std::pair<fuse_ino_t, std::string>> changed;  // by others, each entry by its folder and name
  bool all = false, hidden = false;
  for (;;) {
    const ssize_t got = ::read(watch_fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Something changed: no attributes seen before are answered again unseen.
    attrs_void();
    for (const char* at = buf; at < buf + got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        all = true;
        continue;
      }
      const std::string name = ev->len ? std::string(ev->name) : std::string();
      if (ev->wd == git_watch && name == "index") hidden = true;
      std::vector<fuse_ino_t> dirs;
      {
        std::lock_guard g(watch_lock);
        // The repository's folder went: what the rules show of hidden names follows, and a folder
        // made anew there is watched again.
        if (ev->wd == git_watch && (ev->mask & IN_IGNORED)) {
          git_watch = -1;
          hidden = true;
          continue;
        }
        const auto it = watched.find(ev->wd);
        if (it == watched.end()) continue;
        dirs = it->second;
        if (ev->mask & IN_IGNORED) {
          watched.erase(it);
          watches_in_all.fetch_sub(1);
          if (ev->wd == git_watch) git_watch = -1;
        }
      }
      if (ev->wd != git_watch && name == ".git" && std::find(dirs.begin(), dirs.end(), FUSE_ROOT_ID) != dirs.end()) {
        hidden = true;
        watch_repository();
      }
      std::lock_guard g(nodes_lock);
      for (const fuse_ino_t dir : dirs) {
        const auto d = nodes.find(dir);
        if (ev->mask & IN_IGNORED) {
          if (d != nodes.end()) (*d)->watch = -1;
          continue;
        }
        if (name.empty()) {
          forget.push_back({0, {}, dir});
          continue;
        }
        if (ev->mask & IN_CLOSE_WRITE) {
          // The file's last descriptor open for writing is closed, and with it every shared mapping
          // of it, through which it may have changed with no watch told: its pages and attributes
          // are forgotten now. The run's own file, as its last write left it, stays.
          const auto c = by_name.find(key(dir, name));
          if (c == by_name.end() || d == nodes.end() || !S_ISREG(c->second->kind) ||
              own_change(**d, *c->second, name))
            continue;
          forget.push_back({0, {}, c->second->id, true});
          continue;
        }
        // The folder's listing the kernel keeps, where an entry came or went.
        if (ev->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) forget.push_back({0, {}, dir, true});
        Forget f{dir, name, 0, (ev->mask & IN_MODIFY) != 0};
        if (const auto c = by_name.find(key(dir, name)); c != by_name.end()) {
          // The run's own writes: the kernel holds what it wrote, and the entry stays; so does an
          // entry the kernel already holds as it now is, made there through the mount.
          if ((ev->mask & IN_MODIFY) && d != nodes.end() && own_change(**d, *c->second, name)) continue;
          if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && d != nodes.end() && known_entry(**d, *c->second, name))
            continue;
          if ((ev->mask & ~static_cast<std::uint32_t>(IN_ISDIR)) == IN_ATTRIB && d != nodes.end() &&
              held_as_is(**d, *c->second, name))
            continue;
          f.node = c->second->id;
          // A file's name gone or leading to another file now: the run's watchers hear it went.
          if ((ev->mask & (IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO)) && !S_ISDIR(c->second->kind) &&
              c->second->also.empty())
            f.gone = c->second->id;
        }
        forget.push_back(std::move(f));
        changed.emplace_back(dir, name);
      }
    }
  }
  if (all || hidden) {
    // The hidden names the kernel keeps as absent: what the rules show of them may have changed.
    {
      std::lock_guard g(hidden_lock);
      for (auto& [dir, name] : hidden_kept) forget.push_back({dir, std::move(name)});
      hidden_kept.clear();
    }
    std::lock_guard g(nodes_lock);
    for (const std::shared_ptr<Node>& n : nodes) {
      const fuse_ino_t id = n->id;
      // The listings that may show a hidden name.
      if (!all && S_ISDIR(n->kind) && n->dots) forget.push_back({0, {}, id, true});
      if (!n->parent) continue;
      if (!all && !n->name.starts_with('.')) continue;
      if (n->keyed) forget.push_back({n->parent->id, std::string(n->name), all ? id : 0, all});
      else if (all) forget.push_back({0, {}, id, true});
    }
  }
  changes_told += forget.size();
  // What a watcher of the run's would have heard of on the disk, of what the run may see: the kernel
  // tells it of none of it.
  if (!changed.empty()) {
    std::vector<std::filesystem::path> paths;
    for (const auto& [dir, name] : changed) {
      const auto d = node(dir);
      if (!d || paths.size() >= serving::kMostUnheard) continue;
      const Parts p = parts_of(*d, name);
      if (seen(p.view) == 0) paths.push_back(real_path(p.view));
    }
    note_unheard(paths);
  }
  // Told by the notifier: the kernel may wait on a call this server is answering meanwhile. A caller
  // about to start a run waits for it, so that the run sees every change made so far.
  tell(std::move(forget), told_first);
}

}  // namespace tolvet::platform
