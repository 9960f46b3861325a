/*
 * Turns error codes and errno values into the module's Error with the number kept, and syncs paths
 * through a read-only descriptor, which folders allow too.
 */
#include "backup/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tolvet::backup {

Error fs_error(const std::error_code& ec) { return Error(ec.message(), {}, ec.value()); }

Error errno_error(int err) { return Error(std::strerror(err), {}, err); }

void flush_path(const std::filesystem::path& p) {
  int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace tolvet::backup
