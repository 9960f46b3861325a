#pragma once

// Opening a path beneath a folder held open by a descriptor, never following a link on the way: a
// folder of the path swapped for a link, even after it was checked, cannot lead the open elsewhere.

#include <filesystem>

namespace tolvet {

// A file descriptor closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Opens the relative path `rel` beneath the folder open as `root` with `flags` (close-on-exec
// added). No part of the path may be a link (ELOOP) nor lead out of the folder (EXDEV: an absolute
// path, a ".." above it). Answers the descriptor, or -1 with errno set.
int open_beneath_no_links(int root, const std::filesystem::path& rel, int flags);

// The same done one part at a time with `openat` and O_NOFOLLOW, refusing every ".." (EXDEV), for
// a kernel without openat2 (or a filter that forbids it); `open_beneath_no_links` falls back to it
// by itself.
int open_beneath_part_by_part(int root, const std::filesystem::path& rel, int flags);

}  // namespace tolvet
