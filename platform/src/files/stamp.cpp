#include "files/stamp.hpp"

#include <sys/stat.h>

namespace tolvet::platform {

namespace {

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The margin within which a file's times may not yet tell a change made in the same moment.
constexpr std::chrono::seconds kUnsettled{2};

}  // namespace

FileStamp stamp_of(const std::filesystem::path& p, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return {};
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          ns_of(st.st_mtim),
          ns_of(st.st_ctim)};
}

bool settled(const FileStamp& s, std::chrono::system_clock::time_point read_at) {
  if (!s.exists) return true;
  const std::int64_t read_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(read_at.time_since_epoch()).count();
  const std::int64_t margin = std::chrono::duration_cast<std::chrono::nanoseconds>(kUnsettled).count();
  // The change time follows every change, a time set back by hand included.
  return s.ctime_ns < read_ns - margin && s.mtime_ns < read_ns - margin;
}

}  // namespace tolvet::platform
