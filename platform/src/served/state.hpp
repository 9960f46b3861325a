#pragma once

// What a served folder's file system works with, shared by its operations (`ops`) and its
// mount's life (`folder`): the state of one served folder, the open files of its run, and the
// way every path is opened beneath the folder.

#define FUSE_USE_VERSION 312

#include "served/fuse_mount.hpp"
#include "files/path_parts.hpp"
#include "served/folder.hpp"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvet::platform {

namespace serving {

// Refusals kept of one run: enough to name what it reached for, never a list that grows with it.
constexpr std::size_t kMostRefusals = 32;
// Bytes of a file read to be shown rewritten (a repository's settings): one past it reads empty.
constexpr off_t kMostRewritten = 1 << 20;
// How long the kernel may keep what a lookup or an attribute call answered before asking again.
constexpr double kCacheSeconds = 1.0;

// Opens `rel` beneath the folder `root` with no link on the way, nor `..` out of it.
inline int open_beneath(int root, const char* rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

// The closing of a descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  bool own = true;
  ~Fd() {
    if (own && fd >= 0) ::close(fd);
  }
};

// An open file of the run's: its descriptor, or the text it reads in place of the file's own.
struct Handle {
  int fd = -1;
  std::optional<std::string> text;
  std::string path;  // a folder's, as the server was given it
};

}  // namespace serving

struct ServedFolder::State {
  using Fd = serving::Fd;
  std::filesystem::path folder;
  std::filesystem::path mount_point;
  bool writable = false;
  std::shared_ptr<const ServeRules> rules;
  int root = -1;
  struct fuse* fuse = nullptr;
  bool mounted = false;
  bool by_account = false;  // mounted through fusermount3, by an ordinary account
  std::string options;      // the mount's
  AccountMount pending;     // fusermount3's mount, until it is served
  std::thread loop;
  mutable std::mutex lock;
  std::vector<ServedRefusal> refusals;

  // Mounts the file system at `where` (a mount point, or "/dev/fd/N" for the `device` fusermount3
  // handed back, which it takes) and starts serving it. Throws `std::runtime_error` saying why not.
  void serve(const std::string& where, int device);
  std::runtime_error cannot_mount() const;
  // Takes the mount off, ends the server, and removes the mount point; each once.
  void let_go();

  static State& of_context() { return *static_cast<State*>(fuse_get_context()->private_data); }

  // The parts of a path the server is given ("/a/b" gives "a" and "b").
  static std::vector<std::string_view> parts_of(const char* path) {
    std::vector<std::string_view> parts;
    PathParts all(path);
    for (auto part = all.next(); part; part = all.next())
      if (*part != "/") parts.push_back(*part);
    return parts;
  }

  // The real path of an entry, for the refusals it is named in.
  std::filesystem::path real_path(const std::vector<std::string_view>& parts) const {
    std::filesystem::path p = folder;
    for (std::string_view part : parts) p /= std::string(part);
    return p;
  }

  void refused(const std::vector<std::string_view>& parts, Reach reach,
               ServedRefusal::Tried tried = ServedRefusal::Tried::change) {
    ServedRefusal r{real_path(parts), reach, tried};
    std::lock_guard g(lock);
    if (refusals.size() >= serving::kMostRefusals) return;
    if (std::find(refusals.begin(), refusals.end(), r) == refusals.end()) refusals.push_back(std::move(r));
  }

  // The folder that holds the entry at `parts` (not the root), opened beneath the root with no link
  // on the way; every folder on the way is one the run may see. Gives -errno on failure.
  int open_holder(const std::vector<std::string_view>& parts, Fd& dir) const {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::vector<std::string_view> way(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
      if (rules->reach(-1, way) == Reach::absent) return -ENOENT;
    }
    if (parts.size() == 1) {
      dir.fd = root;
      dir.own = false;
      return 0;
    }
    std::string rel;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i) rel += '/';
      rel += parts[i];
    }
    dir.fd = serving::open_beneath(root, rel.c_str(), O_PATH | O_DIRECTORY);
    return dir.fd < 0 ? -errno : 0;
  }

  // Opens the holder of `path`'s entry and tells what the run may do with it: -errno when it may not
  // see it (or its folder), else 0 with `reach` set. The root is never an entry. Looking, not
  // changing, needs only whether the entry is there for the run, which its names decide: the
  // rules are then not asked to look at the folder.
  enum class For { looking, changing };
  int entry(const char* path, std::vector<std::string_view>& parts, Fd& dir, Reach& reach,
            For use = For::changing) const {
    parts = parts_of(path);
    if (parts.empty()) return -EACCES;
    if (const int e = open_holder(parts, dir); e < 0) return e;
    reach = rules->reach(use == For::looking ? -1 : dir.fd, parts);
    return reach == Reach::absent ? -ENOENT : 0;
  }

  // As `entry` for a change of the entry (making it, changing or removing it): refused unless the
  // folder is writable and the rules let the run write it. A refusal is kept, to be said.
  int change(const char* path, std::vector<std::string_view>& parts, Fd& dir) {
    parts = parts_of(path);
    if (!writable) return -EROFS;
    if (parts.empty()) return -EACCES;
    if (const int e = open_holder(parts, dir); e < 0) return e;
    const Reach reach = rules->reach(dir.fd, parts);
    if (reach == Reach::write) return 0;
    refused(parts, reach);
    return -EACCES;
  }

  // The text a rewritten file shows, from its real text; none when it is not one.
  std::optional<std::string> shown(const std::vector<std::string_view>& parts, int fd) const {
    if (!rules->rewritten(parts)) return std::nullopt;
    std::string real;
    char buf[65536];
    for (off_t at = 0; at < serving::kMostRewritten;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      real.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    if (static_cast<off_t>(real.size()) >= serving::kMostRewritten) return std::string();
    return rules->shown_text(parts, real);
  }
};

// The operations a served folder's file system answers the kernel with.
const fuse_operations& served_operations();

}  // namespace tolvet::platform
