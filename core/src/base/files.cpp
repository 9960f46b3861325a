/*
 * Reads, copies, writes and flushes files with direct system calls. Interrupted reads, writes and
 * copies are retried, and short ones continue where they stopped. Failures become an Error
 * carrying errno, except that `copy_file_bytes` returns errno and `fsync_path` reports nothing.
 */
#include "base/files.hpp"

#include "base/beneath.hpp"
#include "base/error.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tolvet {

namespace {

Error io_error(int err) { return Error(std::generic_category().message(err), {}, err); }

}  // namespace

std::string read_bounded(const std::filesystem::path& path, std::size_t most, std::string_view too_big,
                         bool follow_links) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) throw io_error(errno);
  return read_bounded(fd.get(), most, too_big);
}

std::string read_bounded(int fd, std::size_t most, std::string_view too_big) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file of exactly `most` bytes passes; one byte more throws.
    if (out.size() > most) throw Error(std::string(too_big));
  }
  return out;
}

int copy_file_bytes(int from, int to, off_t size) {
  off_t at = 0;
  while (at < size) {
    // Given `&at`, sendfile reads from that position and advances it, leaving the offset of `from`
    // untouched. Each call is capped at 1 GiB.
    const ssize_t n = ::sendfile(to, from, &at, static_cast<std::size_t>(std::min<off_t>(size - at, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The source ended before `size`; what was copied counts as success.
    if (n == 0) break;
  }
  return 0;
}

void fsync_path(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL guarantees that the file is ours, so the removals below cannot delete one that existed
  // before.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw io_error(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before `close` and `unlink`, which may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw io_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  int err = ::fsync(fd) != 0 ? errno : 0;
  // A failed close counts too, but an earlier fsync error is the one reported.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(path.c_str());
    throw io_error(err);
  }
}

}  // namespace tolvet
