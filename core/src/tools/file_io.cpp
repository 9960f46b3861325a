#include "tools/file_io.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "sandbox/machinery.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

namespace tolvet::tools {

namespace fs = std::filesystem;

namespace {

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The operating system's text for an error number. A path that a link led out of its folder gets
// a sentence of its own (the kernel calls it a cross-device link).
[[noreturn]] void fail(int err) {
  if (err == EXDEV) throw Error("that path leads outside its folder through a link", {}, err);
  throw Error(std::system_category().message(err), {}, err);
}

// The path below `folder`, "." for the folder itself.
fs::path below(const fs::path& path, const fs::path& folder) {
  fs::path rel = sandbox::fold(path).lexically_relative(sandbox::fold(folder));
  if (rel.empty()) return ".";
  return rel;
}

// Opens `rel` beneath the folder `root`: no step of the lookup, links included, may leave it; with
// `plain`, no link is followed at all.
int open_beneath(int root, const fs::path& rel, int flags, mode_t mode, bool plain) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (plain ? RESOLVE_NO_SYMLINKS : 0);
  long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // A kernel without openat2 (or a filter that forbids it): check the resolved path, then open
  // without following a link at the end.
  char buf[PATH_MAX];
  std::string root_link = "/proc/self/fd/" + std::to_string(root);
  ssize_t n = ::readlink(root_link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return -1;
  fs::path root_path(std::string(buf, static_cast<std::size_t>(n)));
  fs::path full = sandbox::fold(root_path / rel);
  if (!sandbox::within(real_path(full), root_path) || (plain && real_path(full) != full)) {
    errno = plain ? ELOOP : EXDEV;
    return -1;
  }
  return ::openat(root, rel.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

// The names of a path below a spot's folder, none for the folder itself.
std::vector<std::string> names_below(const fs::path& path, const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::path& part : below(path, folder))
    if (part != ".") names.push_back(part.native());
  return names;
}

std::vector<std::string_view> views(const std::vector<std::string>& names) {
  return std::vector<std::string_view>(names.begin(), names.end());
}

// A path of a plain spot its rules keep out (or, with none, one that is or lies in a hidden entry
// or a launcher), or one it would `change` that they keep read-only: refused before it is opened.
// `dir` is the real folder holding it, open, or -1. Since no link is followed there, the path names
// what is opened.
void refuse_machinery(const FileSpot& spot, const fs::path& path, bool change, int dir = -1) {
  if (!spot.plain || !spot.beneath) return;
  bool refused = false;
  if (!spot.rules) {
    refused = sandbox::lies_in_machinery(below(path, *spot.beneath));
  } else if (const std::vector<std::string> names = names_below(path, *spot.beneath); !names.empty()) {
    const platform::Reach reach = spot.rules->reach(dir, views(names));
    refused = reach == platform::Reach::absent || (change && reach != platform::Reach::write);
  }
  if (refused)
    throw Error("that is a hidden entry or a launcher of a home folder, which the file tools leave alone here");
}

// In a plain spot, an entry of the open folder `dir` that would make it a repository's own folder
// to git: refused before it is made.
void refuse_repository(const FileSpot& spot, int dir, const std::string& name) {
  if (spot.plain && sandbox::arms_a_repository(dir, name))
    throw Error("that would make its folder a repository's own folder, whose settings git run there takes, which "
                "the file tools leave alone here");
}

// Opens a path of the spot: beneath its folder when it has one, else as it stands (a link at the
// end refused unless `follow_last`).
Fd open_in(const FileSpot& spot, const fs::path& path, int flags, mode_t mode = 0, bool follow_last = false) {
  if (spot.beneath) {
    refuse_machinery(spot, path, (flags & O_ACCMODE) != O_RDONLY);
    Fd root(::open(spot.beneath->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) fail(errno);
    Fd fd(open_beneath(root.get(), below(path, *spot.beneath), flags, mode, spot.plain));
    if (fd.get() < 0) fail(errno);
    return fd;
  }
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW), mode));
  if (fd.get() < 0) fail(errno);
  return fd;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  auto v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(hex[v & 15]);
  return s;
}

}  // namespace

fs::path real_path(const fs::path& absolute) {
  fs::path folded = sandbox::fold(absolute);
  // Walk up until a part exists, resolve it, and put the missing rest back on.
  fs::path existing = folded;
  std::vector<fs::path> rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(existing.c_str(), buf)) {
      fs::path out(buf);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return sandbox::fold(out);
    }
    if (!existing.has_relative_path()) return folded;
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

std::string read_text(const FileSpot& spot) {
  // Non-blocking, so that a named pipe cannot hold the call; it is refused below anyway.
  Fd fd = open_in(spot, spot.path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno);
  if (S_ISDIR(st.st_mode)) fail(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error("that is not a regular file");
  auto too_big = [](std::uintmax_t size) {
    return Error("the file is " + std::to_string(size) + " bytes; the file tools read files of at most 10 MB");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileRead) throw too_big(static_cast<std::uintmax_t>(st.st_size));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileRead) throw too_big(out.size());
  }
  // What the rules show of it in place of its text (a repository's settings), as a run reads it.
  if (spot.rules && spot.plain && spot.beneath) {
    const std::vector<std::string> names = names_below(spot.path, *spot.beneath);
    if (spot.rules->rewritten(views(names))) out = spot.rules->shown_text(views(names), out);
  }
  if (!utf8::valid(out)) throw Error("the file is not valid UTF-8 text");
  return out;
}

void make_parents(const FileSpot& spot) {
  fs::path parent = sandbox::fold(spot.path).parent_path();
  if (!spot.beneath) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) fail(ec.value());
    return;
  }
  // One folder at a time, each made inside the one above it as found beneath the spot's folder.
  fs::path rel = below(parent, *spot.beneath);
  if (rel == ".") return;
  refuse_machinery(spot, parent, false);
  Fd root(::open(spot.beneath->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) fail(errno);
  fs::path done;
  for (const auto& part : rel) {
    fs::path next = done / part;
    Fd there(open_beneath(root.get(), next, O_PATH | O_DIRECTORY, 0, spot.plain));
    if (there.get() < 0) {
      if (errno != ENOENT) fail(errno);
      Fd above(open_beneath(root.get(), done.empty() ? fs::path(".") : done, O_PATH | O_DIRECTORY, 0, spot.plain));
      if (above.get() < 0) fail(errno);
      refuse_repository(spot, above.get(), part.native());
      refuse_machinery(spot, *spot.beneath / next, true, above.get());
      if (::mkdirat(above.get(), part.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
    }
    done = next;
  }
}

void write_text(const FileSpot& spot, std::string_view content) {
  fs::path path = sandbox::fold(spot.path);
  std::string name = path.filename().native();
  if (name.empty() || (spot.beneath && below(path, *spot.beneath) == ".")) fail(EISDIR);
  Fd dir = open_in(spot, path.parent_path(), O_PATH | O_DIRECTORY, 0, true);
  refuse_repository(spot, dir.get(), name);
  refuse_machinery(spot, path, true, dir.get());

  struct stat old {};
  bool existed = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(old.st_mode)) fail(EISDIR);

  std::string tmp = "." + name + ".tolvet-" + random_suffix();
  Fd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail(errno);
  auto discard = [&](int err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    fail(err);
  };
  if (existed && S_ISREG(old.st_mode) && ::fchmod(fd.get(), old.st_mode & 07777) != 0) discard(errno);
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) discard(errno);
  if (::close(fd.release()) != 0) discard(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) discard(errno);
}

std::string list_dir(const FileSpot& spot) {
  Fd fd = open_in(spot, spot.path, O_RDONLY | O_DIRECTORY);
  std::vector<std::string> at;
  if (spot.plain && spot.beneath) at = names_below(spot.path, *spot.beneath);
  DIR* d = ::fdopendir(fd.get());
  if (!d) fail(errno);
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == ".." || raw == ".tmp") continue;
    if (spot.plain && spot.rules) {
      at.emplace_back(raw);
      const bool absent = spot.rules->reach(-1, views(at)) == platform::Reach::absent;
      at.pop_back();
      if (absent) continue;
    } else if (spot.plain && sandbox::home_machinery(raw)) {
      continue;
    }
    std::string name = utf8::lossy(raw);
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) name += "/";
    names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) fail(err);
  if (names.empty()) return "(empty)";
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += "\n";
    out += n;
  }
  return out;
}

}  // namespace tolvet::tools
