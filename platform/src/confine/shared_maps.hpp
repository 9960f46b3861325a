#pragma once

// A confined command's shared mappings of the files of a FUSE mount (a served folder) open for writing
// are refused, as the kernel refuses them of a file opened for direct I/O (ENODEV): the pages of such a
// mapping are the mount's own, never the ones the person's programs share through the disk under it,
// so a write through it would undo what they wrote meanwhile, and theirs would never reach it.
//
// The kernel tells this program of each such call (a seccomp filter with a listener, set in the process
// that then starts bubblewrap, so that it holds for every process of the run): `mmap` (and `mmap2`)
// with MAP_SHARED and not MAP_ANONYMOUS. A thread of the run's own looks at the descriptor the call
// names and answers: a file of a FUSE mount open for reading and writing gets ENODEV; everything else
// goes on as the kernel would have it (private mappings, read-only descriptors, anonymous shared
// memory, memfd, /dev/shm and /tmp). Where the kernel gives no listener (a listener already set above
// this program, a kernel without one), every shared mapping of a file fails with ENODEV instead: the
// run loses shared memory through files, never the person's writes.

#include "confine/spawn.hpp"

#include <linux/filter.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvet::platform {

// Files whose refused mapping a run names, at most; the rest are refused unnamed.
inline constexpr std::size_t kMostMapsNamed = 8;

// A compiled filter (classic BPF) that tells its listener of every shared mapping of a file by every
// calling convention of this machine (`notify`), or refuses each with ENODEV (`refuse`); every other
// call passes. `shared_maps_filter(false)` is the one without a listener.
std::string shared_maps_filter(bool notify);

// What a child sets before it starts its program (`spawn`): both filters, and the socket over which
// the listener goes to the parent.
class MapFilters {
 public:
  // Throws `SandboxError` when the socket cannot be made.
  MapFilters();
  // The programs point into the filters' text: never copied nor moved.
  MapFilters(const MapFilters&) = delete;
  MapFilters& operator=(const MapFilters&) = delete;
  // In the child: the filter with a listener, sent over the socket, else the one that refuses. 0, or
  // the errno of the failure to set either. Async-signal-safe.
  int install() const;
  // In the parent, once the child runs its program: the listener it sent, or none where it set the
  // filter that refuses.
  Fd take_listener();

 private:
  std::string notify_, refuse_;
  sock_fprog notify_prog_{}, refuse_prog_{};
  Fd mine_, theirs_;
};

// Whether each mount of a run (by its id, as `/proc/PID/fdinfo` names it) is a FUSE one, as its mount
// table said when first asked: a run's processes cannot mount, so its mounts stay what they were.
using MountKinds = std::unordered_map<unsigned long, bool>;

// The descriptor `fd` of process `pid` names a file that a shared mapping of is refused: one of a FUSE
// mount, open for reading and writing (a shared mapping of a read-only descriptor never becomes
// writable). Its path as the process sees it, where that can be read; none when the mapping may go on.
// A descriptor that cannot be looked at is refused (with an empty path). `kinds` keeps what the
// process's mount table said.
std::optional<std::filesystem::path> refused_mapping(pid_t pid, int fd, MountKinds& kinds);

// Answers a run's listener on a thread of its own until it is destroyed (or every process under the
// filter has ended), and keeps the paths it refused.
class MapGuard {
 public:
  // Answers `listener`. Throws `SandboxError` when the thread's wake-up cannot be made.
  explicit MapGuard(Fd listener);
  // Ends the thread and closes the listener: a call still waiting then fails (ENOSYS).
  ~MapGuard();
  MapGuard(const MapGuard&) = delete;
  MapGuard& operator=(const MapGuard&) = delete;

  // The files refused so far, each once, in order, at most `kMostMapsNamed`.
  std::vector<std::filesystem::path> refused() const;

 private:
  void serve();
  void answer();

  Fd listener_, wake_r_, wake_w_;
  mutable std::mutex lock_;
  std::vector<std::filesystem::path> refused_;
  MountKinds kinds_;  // the guard's thread's own
  std::thread thread_;
};

}  // namespace tolvet::platform
