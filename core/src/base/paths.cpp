/*
 * Lays out the data home and tells whether a path falls inside a folder. `resolve` finds the home
 * and hands it to `at`, which creates the folders before it tightens permissions, since chmod
 * needs them there. `real_path_inside` resolves links first, then leaves the comparison to
 * `lies_below`.
 */
#include "base/paths.hpp"

#include "desktop/data_home.hpp"
#include "base/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

namespace tolvet {

namespace fs = std::filesystem;

namespace {
void make_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw Error(ec.message(), {}, ec.value());
}
}  // namespace

bool create_private_file(const fs::path& path) {
  // O_EXCL makes the existence check and the creation one step; a link at `path`, even a dangling
  // one, counts as existing.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    // Saved at once, since building the message may change errno.
    int err = errno;
    throw Error(std::generic_category().message(err), {}, err);
  }
  ::close(fd);
  return true;
}

fs::path Paths::attachments_root() const {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(home.empty() ? fs::path(".") : home, ec);
  if (ec) real = fs::absolute(home, ec);
  return real / "attachments";
}

std::optional<fs::path> real_path_inside(const fs::path& path, const fs::path& root) {
  if (root.empty() || path.empty()) return std::nullopt;
  std::error_code ec;
  // Fails for a path that does not exist. `root` is compared as given, so the caller must pass it
  // already resolved.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  if (!lies_below(real, root)) return std::nullopt;
  return real;
}

Paths Paths::resolve() {
  auto home = platform::data_home();
  if (!home) throw Error("no data dir");
  return at(*home);
}

Paths Paths::at(const fs::path& home) {
  Paths p;
  p.home = home;
  p.database = home / "tolvet.sqlite";
  p.settings = home / "settings.toml";
  p.workspaces = home / "workspaces";
  p.saves = home / "saves";

  make_folder(p.workspaces);
  make_folder(p.saves);
  if (!home.empty()) ::chmod(home.c_str(), 0700);
  for (const char* name : {"tolvet.sqlite", "tolvet.sqlite-wal", "tolvet.sqlite-shm"}) {
    fs::path f = home / name;
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) ::chmod(f.c_str(), 0600);
  }
  return p;
}

bool lies_below(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // A trailing separator of `root` shows up as one empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (q == p.end() || *q != *r) return false;
  }
  // What remains of `p` decides: under root "/w/a", "/w/a/x" leaves "x" and is below, while
  // "/w/a/" leaves only an empty component and is not.
  for (; q != p.end(); ++q)
    if (!q->empty()) return true;
  return false;
}

}  // namespace tolvet
