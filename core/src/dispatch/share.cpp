/*
 * Saves a picture or clip under a file name of its own. `write_share` checks the opening bytes and
 * the size before it touches the disk, builds a base name from the slug and the local time, then
 * creates files under numbered names until one is free. The descriptor of that file goes to
 * `write_new`, which writes and syncs the bytes and removes the file when a write or sync fails.
 * System errors leave as `Error` with the errno in it.
 */
#include "dispatch/share.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "tools/slugify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tolvet::dispatch {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostShared = 83886080;  // 80 MiB

bool looks_like(std::string_view ext, std::string_view b) {
  if (ext == "png") return b.size() >= 4 && b.substr(0, 4) == std::string_view("\x89PNG", 4);
  // An MP4 opens with a box whose four-byte size comes first, so its type `ftyp` is compared at
  // offset 4.
  if (ext == "mp4") return b.size() >= 9 && b.substr(4, 4) == "ftyp";
  if (ext == "webm") return b.size() >= 4 && b.substr(0, 4) == std::string_view("\x1a\x45\xdf\xa3", 4);
  return false;
}

std::string local_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(clock::now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return buf;
}

Error errno_error(int err) { return Error(std::generic_category().message(err), {}, err); }

// Writes the whole file through a descriptor created for it alone; a failed write removes it.
void write_new(int fd, const fs::path& path, std::string_view bytes) {
  // `write` may take fewer bytes than offered, so each round goes on from `done`: of 10 bytes with
  // 6 taken, the next call offers the 4 from offset 6.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, so EIO stands in. The value is saved now because `close`
      // and `unlink` may overwrite errno.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      throw errno_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw errno_error(err);
  }
}

}  // namespace

fs::path write_share(const fs::path& folder, std::string_view name, std::string_view ext, std::string_view bytes) {
  if (!looks_like(ext, bytes)) throw Error("only a PNG picture or an MP4 or WebM clip can be saved");
  if (bytes.size() > kMostShared) throw Error("that clip is too big to save");
  std::string slug = tools::slugify(name);
  if (slug.size() > 40) slug.resize(40);
  const std::string stamp = local_stamp();
  const std::string base = slug.empty() ? fmt::format("Wendle-{}", stamp) : fmt::format("Wendle-{}-{}", slug, stamp);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message(), {}, ec.value());
  // Creating with O_EXCL both finds a free name and claims it, so two shares in the same second
  // never write into one file.
  for (int n = 1;; ++n) {
    const std::string file = n == 1 ? fmt::format("{}.{}", base, ext) : fmt::format("{}-{}.{}", base, n, ext);
    const fs::path path = folder / file;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next number. Any other error would come back for every
      // name, so it ends the search.
      if (errno == EEXIST) continue;
      throw errno_error(errno);
    }
    write_new(fd, path, bytes);
    return path;
  }
}

}  // namespace tolvet::dispatch
