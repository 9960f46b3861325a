#include "dispatch/workspace_open.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace tolvet::dispatch {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(std::generic_category().message(err), {}, err); }

// Removes the copies made more than a day ago, then the oldest until `bounds` leave room for one
// more of `size` bytes.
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
    const auto made = fs::last_write_time(it->path(), e);
    if (e) continue;
    if (made < day_ago) {
      fs::remove_all(it->path(), e);
      continue;
    }
    Copy c{made, it->path(), 0};
    for (fs::directory_iterator f(c.path, e), fend; !e && f != fend; f.increment(e)) {
      std::error_code se;
      if (f->is_regular_file(se)) c.bytes += f->file_size(se);
    }
    total += c.bytes;
    kept.push_back(std::move(c));
  }
  std::sort(kept.begin(), kept.end(), [](const Copy& a, const Copy& b) { return a.made < b.made; });
  for (std::size_t i = 0; i < kept.size() && (kept.size() - i >= bounds.most_copies || total + size > bounds.most_bytes);
       ++i) {
    std::error_code e;
    fs::remove_all(kept[i].path, e);
    total -= kept[i].bytes;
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
  if (const int err = copy_file_bytes(file.fd.get(), out.get(), file.st.st_size); err != 0) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw os_error(err);
  }
  return copy;
}

}  // namespace tolvet::dispatch
