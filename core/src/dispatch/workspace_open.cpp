#include "dispatch/workspace_open.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tolvet::dispatch {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(std::generic_category().message(err), {}, err); }

// Where the record of how each copy was made is kept: `<folder>/.made/<copy's folder>`. A copy's
// folder is named by mkdtemp (six letters and digits), so no copy's folder can be called this.
constexpr const char* kMade = ".made";

// How a copy's file was when made: its inode, size, and modification and change times. A person's
// program that saves in place changes the size or the modification time (set a moment before the
// copy was made, so even the soonest write leaves another), one that saves by writing another file
// and renaming it over the copy leaves another inode, and one that sets the times back still moves
// the change time.
std::string made_text(const struct stat& st) {
  return std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_ctim.tv_sec) + '.' +
         std::to_string(st.st_ctim.tv_nsec) + '\n';
}

// Whether the copy in the folder `dir` is as it was made, and how many bytes it takes: its record is
// there, and the folder holds nothing but the one file the record describes (or nothing at all, once
// the person removed it). Anything else, a file saved beside it among them, is the person's: such a
// folder, and one made before records were kept, is never removed.
std::optional<std::uint64_t> untouched(const fs::path& folder, const fs::path& dir) {
  std::string made;
  try {
    made = read_bounded(folder / kMade / dir.filename(), 256, "too long", false);
  } catch (const Error&) {
    return std::nullopt;
  }
  std::error_code ec;
  std::optional<struct stat> file;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (file || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    file = st;
  }
  if (ec) return std::nullopt;
  if (!file) return 0;
  if (made_text(*file) != made) return std::nullopt;
  return static_cast<std::uint64_t>(file->st_size);
}

// Removes a copy's folder, then its record.
void remove_copy(const fs::path& folder, const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) fs::remove(folder / kMade / dir.filename(), ec);
}

// Removes the untouched copies made more than a day ago, then the oldest untouched ones until
// `bounds` leave room for one more of `size` bytes, and the records of copies no longer there. A copy
// the person changed is left where it is and counts toward neither bound: its file is the person's
// now. It still takes room on the disk, which the reserve is measured against.
void make_room(const fs::path& folder, std::uint64_t size, const CopyBounds& bounds) {
  struct Copy {
    fs::file_time_type made;
    fs::path path;
    std::uint64_t bytes = 0;
  };
  std::vector<Copy> kept;
  std::uint64_t total = 0;
  std::error_code ec;
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->path().filename() == kMade || !fs::is_directory(it->symlink_status(e))) continue;
    const std::optional<std::uint64_t> bytes = untouched(folder, it->path());
    if (!bytes) continue;
    const auto made = fs::last_write_time(it->path(), e);
    if (e) continue;
    if (made < day_ago) {
      remove_copy(folder, it->path());
      continue;
    }
    total += *bytes;
    kept.push_back({made, it->path(), *bytes});
  }
  std::sort(kept.begin(), kept.end(), [](const Copy& a, const Copy& b) { return a.made < b.made; });
  for (std::size_t i = 0; i < kept.size() && (kept.size() - i >= bounds.most_copies || total + size > bounds.most_bytes);
       ++i) {
    remove_copy(folder, kept[i].path);
    total -= kept[i].bytes;
  }
  // Records whose copy the person removed, folder and all.
  for (fs::directory_iterator it(folder / kMade, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!fs::exists(fs::symlink_status(folder / it->path().filename(), e))) fs::remove(it->path(), e);
  }
}

}  // namespace

WorkspaceOpen open_in_workspace(const fs::path& root, const std::string& rel, const char* refusal,
                                const std::function<void()>& checked) {
  std::error_code ec;
  const fs::path real = fs::canonical(root / rel, ec);
  if (ec) throw Error("no file called " + rel + " in its workspace");
  if (!lies_below(real, root)) throw Error(refusal);
  if (checked) checked();
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw os_error(errno);
  // Non-blocking, so that a named pipe cannot hold the request.
  WorkspaceOpen out;
  out.fd = UniqueFd(open_beneath_no_links(folder.get(), real.lexically_relative(root), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!out.fd) {
    const int err = errno;
    if (err == ELOOP || err == EXDEV) throw Error(refusal);
    if (err == ENOENT || err == ENOTDIR) throw Error("no file called " + rel + " in its workspace");
    throw os_error(err);
  }
  if (::fstat(out.fd.get(), &out.st) != 0) throw os_error(errno);
  // Reads block again from here on.
  ::fcntl(out.fd.get(), F_SETFL, ::fcntl(out.fd.get(), F_GETFL) & ~O_NONBLOCK);
  out.path = real;
  return out;
}

fs::path private_copy(const fs::path& folder, const WorkspaceOpen& file, const CopyBounds& bounds) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
  const auto bytes = static_cast<std::uint64_t>(file.st.st_size);
  make_room(folder, bytes, bounds);
  if (const auto space = bounds.space(folder); space && bytes + disk::reserve(space->total) > space->free)
    throw Error("there isn't room on the disk for a copy of that file");
  std::string dir = (folder / "XXXXXX").native();
  if (!::mkdtemp(dir.data())) throw os_error(errno);
  const fs::path copy = fs::path(dir) / file.path.filename();
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw os_error(errno);
  // As large as it was when opened: a file the agent keeps growing does not hold the copy.
  int err = copy_file_bytes(file.fd.get(), out.get(), file.st.st_size);
  // Modified a moment before it was written, so that any write to it later leaves a later time.
  struct stat st {};
  if (!err && ::fstat(out.get(), &st) != 0) err = errno;
  if (!err) {
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (times[1].tv_nsec > 0) {
      --times[1].tv_nsec;
    } else {
      --times[1].tv_sec;
      times[1].tv_nsec = 999'999'999;
    }
    if (::futimens(out.get(), times) != 0 || ::fstat(out.get(), &st) != 0) err = errno;
  }
  if (!err && ::mkdir((folder / kMade).c_str(), 0700) != 0 && errno != EEXIST) err = errno;
  if (!err) {
    try {
      write_new_file(folder / kMade / fs::path(dir).filename(), made_text(st));
    } catch (const Error& e) {
      err = e.code() ? e.code() : EIO;
    }
  }
  if (err != 0) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw os_error(err);
  }
  return copy;
}

}  // namespace tolvet::dispatch
