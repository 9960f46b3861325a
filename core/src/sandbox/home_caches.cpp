// The folders a tool marks as its cache, which a served folder holds as packages folders, and the
// look through a folder for what a run is not shown there, by which its move is judged.
#include "sandbox/home_rules.hpp"

#include "base/beneath.hpp"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tolvet::sandbox {

using platform::Reach;

namespace {

// The birth time of the entry `name` in `dir`, if the file system keeps one.
std::optional<struct statx_timestamp> born(int dir, const char* name) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
    return std::nullopt;
  return sx.stx_btime;
}

bool before(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The entries a folder's look for a cache's mark, or for entries a run is not shown, goes through
// at most: past it, the folder is taken as the person's.
constexpr std::size_t kMostLooked = 4096;

std::string path_of(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string path;
  for (std::size_t k = 0; k < count; ++k) {
    if (!path.empty()) path += '/';
    path += parts[k];
  }
  return path;
}

}  // namespace

bool HomeRules::cache_folder(const std::vector<std::string_view>& parts, std::size_t count) const {
  if (!folder_ || count == 0 || count > parts.size()) return false;
  const std::string path = path_of(parts, count);
  {
    std::lock_guard g(marked_lock_);
    if (std::find(made_folders_.begin(), made_folders_.end(), path) != made_folders_.end()) return true;
  }
  return marked_cache(std::vector<std::string_view>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count)));
}

void HomeRules::made_folder(const std::vector<std::string_view>& parts) const {
  if (!folder_ || parts.empty() || parts.back().starts_with('.') || in_cache(parts, false)) return;
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return packages_folder(p) || p == ".git"; }))
    return;
  const std::string path = path_of(parts, parts.size());
  // Asked before the folder is made: one there already is not the run's (a `mkdir` of the person's
  // folder fails).
  struct stat st {};
  if (::fstatat(folder_.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  std::lock_guard g(marked_lock_);
  // A few hundred kept at most: past it, a folder made is a plain one.
  constexpr std::size_t kMostMade = 256;
  if (made_folders_.size() >= kMostMade) return;
  if (!ignores_asked_) {
    ignores_asked_ = true;
    git_libgit2_init();
    git_repository* repo = nullptr;
    if (git_repository_open_ext(&repo, folder_path_.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0)
      ignores_ = std::shared_ptr<void>(repo, [](void* r) {
        git_repository_free(static_cast<git_repository*>(r));
        git_libgit2_shutdown();
      });
    else
      git_libgit2_shutdown();
  }
  if (!ignores_) return;
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, static_cast<git_repository*>(ignores_.get()), (path + "/").c_str()) == 0 &&
      ignored == 1)
    made_folders_.push_back(path);
}

void HomeRules::removed(const std::vector<std::string_view>& parts) const {
  const std::string path = path_of(parts, parts.size());
  std::lock_guard g(marked_lock_);
  std::erase(made_folders_, path);
}

bool HomeRules::marked_cache(const std::vector<std::string_view>& parts) const {
  if (!folder_ || parts.empty()) return false;
  const std::string path = path_of(parts, parts.size());
  UniqueFd dir(open_beneath_no_links(folder_.get(), path, O_RDONLY | O_DIRECTORY));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return false;
  const auto same = [&](const Marked& m) {
    return m.dev == st.st_dev && m.ino == st.st_ino && m.mtime.tv_sec == st.st_mtim.tv_sec &&
           m.mtime.tv_nsec == st.st_mtim.tv_nsec && m.ctime.tv_sec == st.st_ctim.tv_sec &&
           m.ctime.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    std::lock_guard g(marked_lock_);
    if (const auto it = marked_.find(path); it != marked_.end() && same(it->second)) return it->second.cache;
  }
  bool cache = false;
  UniqueFd mark(::openat(dir.get(), std::string(kCacheMark).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char head[kCacheSignature.size()];
  struct stat ms {};
  const std::optional<struct statx_timestamp> marked =
      mark && ::fstat(mark.get(), &ms) == 0 && S_ISREG(ms.st_mode) ? born(dir.get(), std::string(kCacheMark).c_str())
                                                                    : std::nullopt;
  if (marked && ::pread(mark.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      std::string_view(head, sizeof head) == kCacheSignature) {
    // Made no later than every other entry of the folder: a mark put over entries that were there
    // before it does not make them the tool's.
    cache = true;
    if (DIR* d = ::fdopendir(::dup(dir.get()))) {
      std::size_t looked = 0;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == kCacheMark) continue;
        const std::optional<struct statx_timestamp> b = born(dir.get(), e->d_name);
        if (++looked > kMostLooked || !b || before(*b, *marked)) {
          cache = false;
          break;
        }
      }
      ::closedir(d);
    } else {
      cache = false;
    }
  }
  constexpr std::size_t kMostKept = 256;
  std::lock_guard g(marked_lock_);
  if (marked_.size() >= kMostKept) marked_.clear();
  marked_[path] = {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, cache};
  return cache;
}

bool HomeRules::in_cache(const std::vector<std::string_view>& parts, bool itself) const {
  const std::size_t last = itself ? parts.size() : parts.size() - std::min<std::size_t>(parts.size(), 1);
  for (std::size_t count = 1; count <= last; ++count)
    if (cache_folder(parts, count)) return true;
  return false;
}

bool HomeRules::holds_unseen(const std::vector<std::string_view>& parts) const {
  // Rules asked by name alone have no folder to look in.
  if (!folder_) return false;
  std::size_t looked = 0;
  // Depth first, each folder's names kept while its entries are looked at.
  std::vector<std::string> names(parts.begin(), parts.end());
  const auto look = [&](auto&& self, const std::string& path) -> bool {
    UniqueFd dir(open_beneath_no_links(folder_.get(), path, O_RDONLY | O_DIRECTORY));
    if (!dir) return true;
    DIR* d = ::fdopendir(dir.release());
    if (!d) return true;
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++looked > kMostLooked) {
        ::closedir(d);
        return true;
      }
      entries.emplace_back(std::string(name), e->d_type == DT_DIR);
    }
    ::closedir(d);
    for (const auto& [name, folder] : entries) {
      names.push_back(name);
      const std::vector<std::string_view> at(names.begin(), names.end());
      const bool unseen = reach(-1, at) == Reach::absent || (folder && self(self, path + "/" + name));
      names.pop_back();
      if (unseen) return true;
    }
    return false;
  };
  return look(look, path_of(std::vector<std::string_view>(parts.begin(), parts.end()), parts.size()));
}

}  // namespace tolvet::sandbox
