/*
 * Opens a path relative to a folder descriptor, refusing links and ways out of the folder. The
 * kernel does the whole walk through openat2 where it can; otherwise the path is walked part by
 * part, with a UniqueFd holding the folder reached so far.
 */
#include "base/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace tolvet {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int open_beneath_no_links(int root, const std::filesystem::path& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Any other errno, such as ELOOP or ENOENT, is the real answer and is not tried again.
  if (errno != ENOSYS && errno != EPERM) return -1;
  return open_beneath_part_by_part(root, rel, flags);
}

int open_beneath_part_by_part(int root, const std::filesystem::path& rel, int flags) {
  if (rel.empty() || rel.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::filesystem::path> parts;
  for (const auto& part : rel) {
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  // A path such as "." leaves no parts and opens the root folder itself anew.
  if (parts.empty()) return ::openat(root, ".", flags | O_CLOEXEC);
  UniqueFd here;
  int at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // A link is taken as itself, and refused as no folder.
    UniqueFd next(::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    // `next` was opened relative to the previous folder, which can be closed only now. For a/b/c,
    // a is opened beneath the root, b beneath a, and c below with the caller's flags.
    here = std::move(next);
    at = here.get();
  }
  return ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace tolvet
