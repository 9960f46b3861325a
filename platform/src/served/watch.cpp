// A served folder's watch on the real folder: every folder the kernel holds is watched (inotify), and
// each change made there by anyone (the person's editor or git, another run through another mount)
// tells the kernel to forget what it kept of that entry, so that it may keep entries, attributes and
// pages long and no run sees one gone stale. Where the account may watch no more folders, what the
// kernel keeps of that folder's entries it keeps a moment only.
#include "served/state.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cstring>

namespace tolvet::platform {

namespace {

constexpr std::uint32_t kChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;

// What the kernel is told to forget: an entry of a folder, or what it kept of an entry itself.
struct Forget {
  fuse_ino_t dir = 0;  // with `name`: the entry
  std::string name;
  fuse_ino_t node = 0;  // the entry's attributes
  bool pages = false;   // and its pages: its text changed
};

}  // namespace

using Node = serving::Node;

void ServedFolder::State::watch(Node& n) {
  if (watch_fd < 0) return;
  const std::string at = "/proc/self/fd/" + std::to_string(n.fd);
  const int wd = ::inotify_add_watch(watch_fd, at.c_str(), kChanges);
  if (wd < 0) return;
  std::lock_guard g(watch_lock);
  watched[wd].push_back(n.id);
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
    if (wd != git_watch) ::inotify_rm_watch(watch_fd, wd);
    watched.erase(it);
  }
}

void ServedFolder::State::watch_repository() {
  serving::Fd git{::openat(root, ".git", O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)};
  if (git.fd < 0) return;
  const std::string at = "/proc/self/fd/" + std::to_string(git.fd);
  git_watch = ::inotify_add_watch(watch_fd, at.c_str(), kChanges);
}

void ServedFolder::State::start_watching() {
  watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd < 0) return;
  watch_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch_stop < 0) {
    ::close(std::exchange(watch_fd, -1));
    return;
  }
  watch_repository();
  watcher = std::thread([this] {
    pollfd fds[2] = {{watch_fd, POLLIN, 0}, {watch_stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents) catch_up();
    }
  });
}

void ServedFolder::State::stop_watching() {
  if (watcher.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(watch_stop, &one, sizeof one);
    watcher.join();
  }
  if (watch_stop >= 0) ::close(std::exchange(watch_stop, -1));
  if (watch_fd >= 0) ::close(std::exchange(watch_fd, -1));
}

void ServedFolder::State::catch_up() {
  if (watch_fd < 0) return;
  std::lock_guard serial(catch_lock);
  alignas(inotify_event) char buf[64 * 1024];
  std::vector<Forget> forget;
  bool all = false, hidden = false;
  for (;;) {
    const ssize_t got = ::read(watch_fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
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
          if (d != nodes.end()) d->second->watch = -1;
          continue;
        }
        if (name.empty()) {
          forget.push_back({0, {}, dir});
          continue;
        }
        // The folder's listing the kernel keeps, where an entry came or went.
        if (ev->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) forget.push_back({0, {}, dir, true});
        Forget f{dir, name, 0, (ev->mask & IN_MODIFY) != 0};
        if (const auto c = by_name.find(key(dir, name)); c != by_name.end()) f.node = c->second->id;
        forget.push_back(std::move(f));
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
    for (const auto& [id, n] : nodes) {
      // The listings that may show a hidden name.
      if (!all && S_ISDIR(n->kind) && n->dots) forget.push_back({0, {}, id, true});
      if (!n->parent) continue;
      if (!all && !n->name.starts_with('.')) continue;
      if (n->keyed) forget.push_back({n->parent->id, n->name, all ? id : 0, all});
      else if (all) forget.push_back({0, {}, id, true});
    }
  }
  // Told with no lock held: the kernel may wait on a call this server is answering meanwhile.
  for (const Forget& f : forget) {
    if (f.dir) fuse_lowlevel_notify_inval_entry(session, f.dir, f.name.c_str(), f.name.size());
    if (f.node) fuse_lowlevel_notify_inval_inode(session, f.node, f.pages ? 0 : -1, 0);
  }
}

}  // namespace tolvet::platform
