// What a run is shown of its repository's files rewritten: the index as its git would have
// refreshed it, kept for the folders' later runs, and the settings and free text with their
// addresses as the settings show them.
#include "sandbox/home_rules.hpp"
#include "sandbox/home_rules_parts.hpp"

#include "sandbox/repository_settings.hpp"
#include "sandbox/shown_index.hpp"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace tolvet::sandbox {

namespace {

// The files at the top of a repository's own folder that git writes free text into, an address as
// typed among it (`git pull https://me:tok@host/x` keeps its command line in the reflog), each also
// as its lock or new file: shown with their addresses as the settings show them. The first few are
// those git reads back only as refs or as a message of its own; the rest hold messages it puts in
// commits, which an approved run is given as they are.
constexpr std::string_view kFreeText[] = {"FETCH_HEAD", "ORIG_HEAD",       "packed-refs",      "MERGE_MSG",
                                          "SQUASH_MSG", "COMMIT_EDITMSG",  "TAG_EDITMSG",      "NOTES_EDITMSG",
                                          "EDIT_DESCRIPTION", "BRANCH_DESCRIPTION", "description", "BISECT_LOG",
                                          "BISECT_NAMES", "gc.log"};
constexpr std::size_t kFreeTextOfRefs = 3;
// The folders of a repository's own folder whose every file is free text: its reflogs, and what a
// rebase, an `am` and a cherry-pick keep under way.
constexpr std::string_view kFreeTextFolders[] = {"logs", "rebase-merge", "rebase-apply", "sequencer"};

}  // namespace

struct HomeRules::Refreshed {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::string sum;  // the real index's last bytes (its checksum), none where it has none
  RefreshedIndex index;
  timespec begun{};  // when its refresh began, the time it is shown written
};

namespace {

// The indexes refreshed for the folders' runs, the last few, by the real index's attributes: every
// later run of the folder reads the same one, at no cost, until the index changes.
constexpr std::size_t kRefreshedKept = 4;
// The most of an index read to be refreshed.
constexpr off_t kMostIndex = 32 << 20;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

struct RefreshedKept {
  std::mutex lock;
  std::deque<std::shared_ptr<const HomeRules::Refreshed>> kept;
  std::mutex making;  // one index refreshed at a time
};
RefreshedKept& refreshed_kept() {
  static RefreshedKept* k = new RefreshedKept;  // used by the servers' threads until the program's end
  return *k;
}

// The whole text of the file open as `fd`, which has `size` bytes; none where it cannot be read.
std::optional<std::string> read_whole(int fd, off_t size) {
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    at += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace

std::shared_ptr<const HomeRules::Refreshed> HomeRules::refreshed_index() const {
  if (!folder_) return nullptr;
  UniqueFd index(open_beneath_no_links(folder_.get(), ".git/index", O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (!index || ::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMostIndex) return nullptr;
  const auto same = [&](const std::shared_ptr<const Refreshed>& r) {
    return r->dev == st.st_dev && r->ino == st.st_ino && r->size == st.st_size && same_time(r->mtime, st.st_mtim) &&
           same_time(r->ctime, st.st_ctim);
  };
  RefreshedKept& k = refreshed_kept();
  const auto kept = [&]() -> std::shared_ptr<const Refreshed> {
    std::lock_guard g(k.lock);
    const auto it = std::find_if(k.kept.begin(), k.kept.end(), same);
    return it == k.kept.end() ? nullptr : *it;
  };
  if (auto found = kept()) return found;
  std::lock_guard making(k.making);
  if (auto found = kept()) return found;
  auto r = std::make_shared<Refreshed>();
  r->dev = st.st_dev;
  r->ino = st.st_ino;
  r->size = st.st_size;
  r->mtime = st.st_mtim;
  r->ctime = st.st_ctim;
  // Begun before any file is looked at: a file changed after is changed no earlier than this.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &r->begun);
  const std::optional<std::string> real = read_whole(index.get(), st.st_size);
  if (!real) return nullptr;
  // The folder last looked in, held for the files after it in the index's order.
  std::string dir_path = "\x01";
  UniqueFd dir;
  const auto in_folder = [&](std::string_view path, std::string& name) -> int {
    const std::size_t slash = path.rfind('/');
    const std::string_view up = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    name.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (up != dir_path) {
      dir_path.assign(up);
      dir = UniqueFd(up.empty() ? ::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0)
                                : open_beneath_no_links(folder_.get(), std::string(up), O_PATH | O_DIRECTORY));
    }
    return dir.get();
  };
  const auto look = [&](std::string_view path, struct stat& at) {
    std::string name;
    const int d = in_folder(path, name);
    return d >= 0 && ::fstatat(d, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0;
  };
  const auto text = [&](std::string_view path, const struct stat& was) -> std::optional<std::string> {
    std::string name;
    const int d = in_folder(path, name);
    if (d < 0) return std::nullopt;
    if (S_ISLNK(was.st_mode)) {
      std::string target(static_cast<std::size_t>(was.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(d, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    UniqueFd f(::openat(d, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now {};
    // The file looked at, as it was looked at.
    if (!f || ::fstat(f.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != was.st_ino ||
        now.st_size != was.st_size || !same_time(now.st_mtim, was.st_mtim))
      return std::nullopt;
    return read_whole(f.get(), now.st_size);
  };
  r->index = index_refreshed(*real, st.st_mtim, look, text);
  if (const std::string_view sum = std::string_view(*real).substr(real->size() - std::min<std::size_t>(real->size(), 32));
      std::any_of(sum.begin(), sum.end(), [](char c) { return c != '\0'; }))
    r->sum.assign(sum);
  std::lock_guard g(k.lock);
  if (k.kept.size() >= kRefreshedKept) k.kept.pop_front();
  k.kept.push_back(r);
  return r;
}

std::optional<struct timespec> HomeRules::shown_time(const std::vector<std::string_view>& parts,
                                                     std::string_view shown) const {
  if (parts.size() != 2 || parts[0] != ".git" || parts[1] != "index") return std::nullopt;
  // Only the index shown last, made of the one refreshed (its size and checksum).
  std::lock_guard g(unseen_lock_);
  const std::string& last = shown_index_.shown;
  if (!shown_index_.from || shown.size() != last.size() || last.size() < 32 ||
      !shown.ends_with(std::string_view(last).substr(last.size() - 32)))
    return std::nullopt;
  return shown_index_.from->begun;
}

bool HomeRules::rewritten(const std::vector<std::string_view>& parts) const {
  const bool approved = approval_ && approval_->repository;
  if (approved && approval_->settings) return false;
  if (parts.size() < 2 || parts[0] != ".git") return false;
  // An approved run writes the index whole, the hidden entries it tracks there for it; another reads
  // it as its git would have refreshed it, where that changes it.
  if (parts.size() == 2 && parts[1] == "index") {
    if (approved) return false;
    if (!unseen_tracked().empty()) return true;
    const std::shared_ptr<const Refreshed> r = refreshed_index();
    return r && r->index.refreshed && !r->sum.empty();
  }
  if (settings_file(parts)) return true;
  return free_text(parts, approved);
}

bool HomeRules::free_text(const std::vector<std::string_view>& parts, bool approved) const {
  const std::size_t n = parts.size();
  std::size_t level = kept_repository(parts);
  if (level == 0) level = 1;
  if (level >= n) return false;
  const std::string_view folder = parts[level];
  if (level + 1 < n) return folder == "logs" || (!approved && one_of(folder, kFreeTextFolders));
  std::string_view name = folder;
  if (name.ends_with(".lock")) name.remove_suffix(5);
  else if (name.ends_with(".new")) name.remove_suffix(4);
  const auto at = std::find(std::begin(kFreeText), std::end(kFreeText), name);
  if (at == std::end(kFreeText)) return false;
  return !approved || static_cast<std::size_t>(at - std::begin(kFreeText)) < kFreeTextOfRefs;
}

std::string HomeRules::shown_text(const std::vector<std::string_view>& parts, std::string_view given) const {
  if (parts.size() == 2 && parts[0] == ".git" && parts[1] == "index") {
    // The index refreshed where it was made of the index read now.
    const std::shared_ptr<const Refreshed> refreshed = refreshed_index();
    const bool of_given = refreshed && refreshed->index.refreshed && !refreshed->sum.empty() &&
                          refreshed->size == static_cast<off_t>(given.size()) && given.ends_with(refreshed->sum);
    const std::string_view real = of_given ? std::string_view(refreshed->index.text) : given;
    const std::vector<std::string> unseen = unseen_tracked();
    // The same index (its size and checksum, which git writes anew with every change) for the same
    // entries is shown as it was last: git opens and looks at its index many times a command.
    constexpr std::size_t kSum = 32;
    const std::string_view sum = real.substr(real.size() - std::min(real.size(), kSum));
    const bool summed = std::any_of(sum.begin(), sum.end(), [](char c) { return c != '\0'; });
    {
      std::lock_guard g(unseen_lock_);
      if (summed && shown_index_.unseen == unseen && shown_index_.size == real.size() && shown_index_.sum == sum) {
        if (shown_index_.marked) index_marked_ = true;
        return shown_index_.shown;
      }
    }
    const std::unordered_set<std::string_view> marked(unseen.begin(), unseen.end());
    std::string shown = index_unchanged_where(real, [&](std::string_view path) { return marked.contains(path); });
    const bool changed = shown != real;
    if (changed) index_marked_ = true;
    std::lock_guard g(unseen_lock_);
    shown_index_ = {unseen, real.size(), std::string(sum), shown, changed, of_given ? refreshed : nullptr};
    return shown;
  }
  if (settings_file(parts)) return shown_settings(given, approval_ && approval_->repository);
  return addresses_shown(given);
}

}  // namespace tolvet::sandbox
