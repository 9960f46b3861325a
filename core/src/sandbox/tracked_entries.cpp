/*
 * Answers whether a hidden path is tracked by the git repository at the top of an open folder. A
 * query joins its path parts and looks them up in a snapshot that is built from the index and kept
 * under the index file's stat values. A lock guards the kept snapshot, and callers share it as a
 * read-only object.
 */
#include "sandbox/tracked_entries.hpp"

#include "base/beneath.hpp"
#include "sandbox/secrets.hpp"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>

namespace tolvet::sandbox {

namespace {

// libgit2's own state, made once for the program's life.
void git_library() {
  static const int once = git_libgit2_init();
  (void)once;
}

}  // namespace

void add_hidden(std::string_view tracked, std::unordered_set<std::string>& into) {
  bool hidden = false;
  for (std::size_t start = 0; start < tracked.size();) {
    std::size_t end = tracked.find('/', start);
    if (end == std::string_view::npos) end = tracked.size();
    // Once a part starts with a dot, the flag stays set for the deeper parts: "src/.a/b" adds
    // "src/.a" and "src/.a/b", but not "src".
    hidden = hidden || tracked[start] == '.';
    if (hidden) into.emplace(tracked.substr(0, end));
    start = end + 1;
  }
}

TrackedEntries::TrackedEntries(int folder) : folder_(folder) {}

namespace {

// Whether a tracked path is or lies in a hidden entry or a launcher.
bool of_machinery(std::string_view tracked) {
  for (std::size_t start = 0; start < tracked.size();) {
    std::size_t end = tracked.find('/', start);
    if (end == std::string_view::npos) end = tracked.size();
    if (home_machinery(tracked.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::shared_ptr<const TrackedEntries::Snapshot> TrackedEntries::current() const {
  static const auto none = std::make_shared<const Snapshot>();
  if (folder_ < 0) return none;
  // The index of the repository at the folder's top, reached through no link.
  UniqueFd index(open_beneath_no_links(folder_, ".git/index", O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!index || ::fstat(index.get(), &st) < 0 || !S_ISREG(st.st_mode)) return none;
  const Seen now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  std::lock_guard g(lock_);
  if (paths_ && now == seen_) return paths_;
  auto paths = std::make_shared<Snapshot>();
  git_library();
  git_index* read = nullptr;
  // Opening through the descriptor reads the very file that was statted above, even if git has
  // since renamed a new index into place.
  const std::string at = "/proc/self/fd/" + std::to_string(index.get());
  // An index that fails to open leaves an empty snapshot, kept until the file's stat values
  // change.
  if (git_index_open(&read, at.c_str()) == 0) {
    const std::size_t count = git_index_entrycount(read);
    for (std::size_t i = 0; i < count; ++i)
      if (const git_index_entry* e = git_index_get_byindex(read, i); e && e->path) {
        add_hidden(e->path, paths->hidden);
        if (of_machinery(e->path)) paths->machinery.emplace_back(e->path);
      }
  }
  git_index_free(read);
  seen_ = now;
  // The old snapshot is replaced, never altered, so a caller still holding it can read on without
  // the lock.
  paths_ = std::move(paths);
  return paths_;
}

bool TrackedEntries::tracks(const std::vector<std::string_view>& parts) const {
  const std::shared_ptr<const Snapshot> paths = current();
  if (paths->hidden.empty()) return false;
  std::string rel;
  for (std::string_view p : parts) {
    if (!rel.empty()) rel += '/';
    rel += p;
  }
  return paths->hidden.contains(rel);
}

}  // namespace tolvet::sandbox
