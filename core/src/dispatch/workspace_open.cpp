#include "dispatch/workspace_open.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace tolvet::dispatch {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(std::generic_category().message(err), {}, err); }

// Removes the copies made more than a day ago.
void remove_old_copies(const fs::path& folder) {
  std::error_code ec;
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (fs::last_write_time(it->path(), e) < day_ago && !e) fs::remove_all(it->path(), e);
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

fs::path private_copy(const fs::path& folder, const WorkspaceOpen& file) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
  remove_old_copies(folder);
  std::string dir = (folder / "XXXXXX").native();
  if (!::mkdtemp(dir.data())) throw os_error(errno);
  const fs::path copy = fs::path(dir) / file.path.filename();
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw os_error(errno);
  // As large as it was when opened: a file the agent keeps growing does not hold the copy.
  const off_t size = file.st.st_size;
  off_t from = 0;
  while (from < size) {
    const ssize_t n = ::sendfile(out.get(), file.fd.get(), &from, static_cast<std::size_t>(std::min<off_t>(size - from, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      std::error_code ec;
      fs::remove_all(dir, ec);
      throw os_error(err);
    }
    if (n == 0) break;
  }
  return copy;
}

}  // namespace tolvet::dispatch
