#pragma once

// What a file or folder looks like from outside (its place on the disk, size and times), to tell
// whether it may have changed since something was read from it, without reading it again.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tolvet::platform {

struct FileStamp {
  bool exists = false;  // a missing path has a stamp too, which its making changes
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `p`, its last part not followed when it is a link (the link is what is stamped).
FileStamp stamp_of(const std::filesystem::path& p, bool follow = true);

// Whether what was read at `read_at` from a file with stamp `s` can be trusted until its stamp
// changes. The kernel takes a file's times from a coarse clock: a change made in the same moment as
// the read, just after it, may leave every part of the stamp as it was, so a stamp changed within
// the last two seconds before the read is not trusted.
bool settled(const FileStamp& s, std::chrono::system_clock::time_point read_at);

}  // namespace tolvet::platform
