#include "engine/copy_into.hpp"

#include "base/beneath.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvet::merge {

namespace {

using LookedAt = std::function<void(const fs::path&)>;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  const std::error_code ec(err, std::generic_category());
  throw Error(what + " " + path.string(), {ec.message()}, err);
}

// The same with the error of the last failed call, taken before anything else can change it.
[[noreturn]] void fail_errno(const char* what, const fs::path& path) {
  const int err = errno;
  fail(what, path, err);
}

// An entry that went away, or became a link, since it was listed.
bool went_away(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO; }

// The folder `name` inside the folder open as `at`, made when missing; never a link.
UniqueFd folder_in(int at, const std::string& name, const fs::path& shown) {
  if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) fail_errno("couldn't make the folder", shown);
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail_errno("couldn't make the folder", shown);
  return fd;
}

// Copies the regular file `name` of the folder open as `from`; false when it was passed over.
bool copy_file(int from, int to, const std::string& name, const fs::path& from_path, const fs::path& to_path) {
  UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) {
    if (went_away(errno)) return false;
    fail_errno("couldn't copy", from_path);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail_errno("couldn't copy", from_path);
  if (!S_ISREG(st.st_mode)) return false;
  UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    if (errno == EEXIST) return false;
    fail_errno("couldn't copy", from_path);
  }
  // As large as it was when opened: a file that keeps growing does not hold the copy.
  if (const int err = copy_file_bytes(in.get(), out.get(), st.st_size); err != 0) fail("couldn't copy", from_path, err);
  if (::fchmod(out.get(), st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) fail_errno("couldn't copy", to_path);
  return true;
}

std::int64_t copy_tree(int from, const fs::path& from_path, int to, const fs::path& to_path, const struct stat& root_dst,
                       const LookedAt& looked_at) {
  const int copy = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    const int err = errno;
    if (copy >= 0) ::close(copy);
    fail("couldn't read the folder", from_path, err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::int64_t copied = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) fail_errno("couldn't read the folder", from_path);
      return copied;
    }
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".tmp") continue;
    const fs::path entry = from_path / name;
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (went_away(errno)) continue;
      fail_errno("couldn't look at", entry);
    }
    if (looked_at) looked_at(entry);
    if (S_ISREG(st.st_mode)) {
      if (copy_file(from, to, name, entry, to_path / name)) ++copied;
    } else if (S_ISDIR(st.st_mode)) {
      // The destination may lie inside the source: it is never copied into itself.
      if (st.st_dev == root_dst.st_dev && st.st_ino == root_dst.st_ino) continue;
      UniqueFd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (went_away(errno)) continue;
        fail_errno("couldn't read the folder", entry);
      }
      UniqueFd sub_to = folder_in(to, name, to_path / name);
      copied += copy_tree(sub.get(), entry, sub_to.get(), to_path / name, root_dst, looked_at);
    }
  }
}

}  // namespace

std::int64_t copy_into(const fs::path& src, const fs::path& dst, const LookedAt& looked_at) {
  UniqueFd from(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) {
    if (went_away(errno)) return 0;
    fail_errno("couldn't read the folder", src);
  }
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) fail("couldn't make the folder", dst, ec.value());
  UniqueFd to(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) fail_errno("couldn't make the folder", dst);
  struct stat root {};
  if (::fstat(to.get(), &root) != 0) fail_errno("couldn't make the folder", dst);
  return copy_tree(from.get(), src, to.get(), dst, root, looked_at);
}

}  // namespace tolvet::merge
