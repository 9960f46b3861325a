#include "sandbox/home_rules.hpp"
#include "sandbox/home_rules_parts.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/repository_settings.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/shown_index.hpp"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace tolvet::sandbox {

namespace fs = std::filesystem;
using platform::Reach;
using platform::ServedRefusal;

namespace {

// The entries at the top of a repository's own folder that git keeps there (each also as its lock
// file): what else lies there (a file its settings include, a login a helper stores) is not there
// for a run.
constexpr std::string_view kRepositoryOwn[] = {
    "HEAD",          "config",        "config.worktree", "description",     "index",          "packed-refs",
    "shallow",       "objects",       "refs",            "logs",            "info",           "hooks",
    "modules",       "worktrees",     "FETCH_HEAD",      "ORIG_HEAD",
    "MERGE_HEAD",    "MERGE_MSG",     "MERGE_MODE",      "MERGE_AUTOSTASH", "AUTO_MERGE",     "CHERRY_PICK_HEAD",
    "REVERT_HEAD",   "REBASE_HEAD",   "COMMIT_EDITMSG",  "SQUASH_MSG",      "TAG_EDITMSG",    "BISECT_LOG",
    "BISECT_START",  "BISECT_TERMS",  "BISECT_EXPECTED_REV", "BISECT_ANCESTORS_OK", "BISECT_NAMES",
    "BISECT_RUN",    "BISECT_FIRST_PARENT", "NOTES_MERGE_PARTIAL", "NOTES_MERGE_REF", "NOTES_MERGE_WORKTREE",
    "rebase-merge",  "rebase-apply",  "sequencer",       "lfs",             "gc.pid",         "gc.log",
    "gitk.cache",    "rr-cache",      "MERGE_RR",        "lost-found",      "NOTES_EDITMSG",  "EDIT_DESCRIPTION",
    "BRANCH_DESCRIPTION", "annex",    "svn",
};
// The entries of a repository folder that hold addresses with their logins as written (the
// remotes of old, each a file) or a special remote's logins (`annex/creds`): not there for a run,
// in the folder's repository nor in those it keeps for its submodules and worktrees.
constexpr std::string_view kLogins[] = {"remotes", "branches"};
// The start of the names of the files a split index keeps beside `index`.
constexpr std::string_view kSharedIndex = "sharedindex.";
// The folders of a repository's own folder that hold its history.
constexpr std::string_view kHistory[] = {"objects", "refs", "logs"};
// The names that make a plain folder a repository to git, or lead git to one elsewhere.
constexpr std::string_view kArming[] = {"HEAD", "commondir", "gitdir"};
// The settings files of a repository's own folder and of those it keeps for submodules and worktrees.
constexpr std::string_view kSettings[] = {"config", "config.worktree"};

// Whether the secret paths of a home that are no hidden entry ("Library", "snap", "wallet.dat",
// "Monero/wallets") are, hold or lie above the entry at `rel` (below the home).
bool secret_below_home(const std::string& rel) {
  for (std::string_view s : kSecretHomePaths) {
    if (s.starts_with('.')) continue;
    if (rel == s || (rel.size() > s.size() && rel.starts_with(s) && rel[s.size()] == '/')) return true;
  }
  return false;
}

bool launcher(std::string_view name) { return !name.starts_with('.') && home_machinery(name); }

// The path of a home's entry as the person reads it: "~/proj/.env" in the first home folder.
std::string as_in_home(const fs::path& p) {
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::weakly_canonical(h, ec);
    if (within(p, home)) return p == home ? std::string("~") : "~/" + p.lexically_relative(home).native();
  }
  return p.native();
}

}  // namespace

bool packages_folder(std::string_view name) {
  return std::any_of(std::begin(kOrdinaryEntries), std::end(kOrdinaryEntries),
                     [&](const OrdinaryEntry& e) { return e.packages && e.name == name; });
}

const KeptEntry* tracked_kept(const std::vector<std::string_view>& parts, std::size_t at) {
  for (const KeptEntry& e : kTrackedKept) {
    std::string_view row = e.name;
    std::size_t k = at;
    for (;;) {
      const std::size_t slash = row.find('/');
      std::string_view n = row.substr(0, slash);
      if (k >= parts.size()) break;
      const std::string_view name = parts[k];
      const bool fits = slash == std::string_view::npos && n.ends_with('*') ? name.starts_with(n.substr(0, n.size() - 1))
                                                                            : name == n;
      if (!fits) break;
      if (slash == std::string_view::npos) return &e;
      row.remove_prefix(slash + 1);
      ++k;
    }
  }
  return nullptr;
}

HomeRules::HomeRules(std::optional<fs::path> home_part, const fs::path& folder, std::optional<Approval> approval)
    : home_part_(std::move(home_part)), approval_(std::move(approval)) {
  if (home_part_ && (home_part_->empty() || *home_part_ == ".")) home_part_ = fs::path();
  if (!folder.empty()) folder_ = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder_) folder_path_ = folder;
  // The hidden entries a repository tracks are a project's: never those of a home itself, whose
  // start files and keys a repository of the person's may well track.
  if (folder_ && !(home_part_ && home_part_->empty())) tracked_ = std::make_unique<TrackedEntries>(folder_.get());
}

HomeRules::~HomeRules() = default;

Reach HomeRules::below_packages(const std::vector<std::string_view>& parts, std::size_t from) const {
  for (std::size_t k = from; k < parts.size(); ++k) {
    if (parts[k] == ".git") return Reach::read;
    if (launcher(parts[k])) return Reach::absent;
  }
  return one_of(parts.back(), kArming) ? Reach::read : Reach::write;
}

std::optional<Reach> HomeRules::approved(const std::vector<std::string_view>& parts) const {
  if (!approval_) return std::nullopt;
  if (approval_->repository) {
    // The repository, written as git writes it.
    if (parts.front() == ".git") {
      if (parts.size() > 1) return approved_repository(parts);
    } else if (tracked_ && std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.starts_with('.'); }) &&
               tracked_->tracks(parts)) {
      // The hidden entries it tracks, which its history holds all the same: its git would take one
      // kept from the agent's runs for deleted, and a checkout writes them.
      return Reach::write;
    }
  }
  for (const fs::path& n : approval_->named) {
    auto it = n.begin();
    std::size_t k = 0;
    for (; it != n.end() && k < parts.size(); ++it, ++k)
      if (it->native() != parts[k]) break;
    // The named entry and what lies below it; the folders on the way to it there to pass through.
    if (it == n.end()) return Reach::write;
    if (k == parts.size()) return Reach::read;
  }
  return std::nullopt;
}

std::size_t HomeRules::kept_repository(const std::vector<std::string_view>& parts) const {
  if (!folder_ || parts.size() < 4 || (parts[1] != "modules" && parts[1] != "worktrees")) return 0;
  std::string path;
  std::vector<std::size_t> ends;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!path.empty()) path += '/';
    path += parts[k];
    ends.push_back(path.size());
  }
  // From the entry's own folder up to the one named below `modules` or `worktrees`.
  for (std::size_t k = parts.size() - 1; k >= 3; --k) {
    UniqueFd dir(open_beneath_no_links(folder_.get(), path.substr(0, ends[k - 1]), O_PATH | O_DIRECTORY));
    struct stat st {};
    if (dir && ::fstatat(dir.get(), "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      return k;
  }
  return 0;
}

bool HomeRules::settings_file(const std::vector<std::string_view>& parts) const {
  if (parts.size() < 2 || parts[0] != ".git" || !one_of(parts.back(), kSettings)) return false;
  if (parts.size() == 2) return true;
  // Those of the repositories it keeps for its submodules and worktrees, whatever their names
  // (`modules/docs/logs/config`), but a file of such a repository's history ("refs/heads/config").
  if (parts[1] != "modules" && parts[1] != "worktrees") return false;
  const std::size_t level = kept_repository(parts);
  return level == 0 || level + 1 == parts.size() || !one_of(parts[level], kHistory);
}

namespace {

// `parts` with the lock file's ending taken off its last name, if it has one.
std::optional<std::vector<std::string_view>> locked(const std::vector<std::string_view>& parts) {
  if (parts.empty() || !parts.back().ends_with(".lock")) return std::nullopt;
  std::vector<std::string_view> file = parts;
  file.back().remove_suffix(5);
  return file;
}

}  // namespace

Reach HomeRules::approved_repository(const std::vector<std::string_view>& parts) const {
  // With the settings the command needs to reach a remote: the repository whole, as it is.
  if (approval_->settings) return Reach::write;
  // Else its settings as the agent's runs read them, never written back, and no lock of them made
  // (git would write there what it was shown).
  if (settings_file(parts)) return Reach::read;
  if (const auto file = locked(parts); file && settings_file(*file)) return Reach::absent;
  if (in_repository(parts) != Reach::absent) return Reach::write;
  // At its top, git's own temporary files (the stash's index, the packed refs' new file): a name
  // not there when the run first reaches for it is git's to make, and the run's from then on. What
  // the person keeps there under another name (a file the settings include, a login a helper
  // stores) stays not there.
  if (parts.size() != 2) return Reach::absent;
  std::string_view own = parts[1];
  if (own.ends_with(".lock")) own.remove_suffix(5);
  if (one_of(own, kLogins)) return Reach::absent;
  const std::string name(parts[1]);
  std::lock_guard g(made_lock_);
  if (std::find(made_in_repository_.begin(), made_in_repository_.end(), name) != made_in_repository_.end())
    return Reach::write;
  struct stat st {};
  // Kept for the run's life, a few hundred at most: a run of git makes a handful.
  constexpr std::size_t kMostMade = 512;
  if (!folder_ || made_in_repository_.size() >= kMostMade ||
      ::fstatat(folder_.get(), (".git/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return Reach::absent;
  made_in_repository_.push_back(name);
  return Reach::write;
}

Reach HomeRules::in_repository(const std::vector<std::string_view>& parts) const {
  const std::size_t n = parts.size();
  if (n == 1) return Reach::read;
  // A settings file's lock holds the new settings whole, logins and all, until git renames it.
  if (const auto file = locked(parts); file && settings_file(*file)) return Reach::absent;
  // The repository folder the entry lies in: `.git` itself, or one it keeps for a submodule or a
  // worktree; of each, the logins it keeps are not there.
  std::size_t level = kept_repository(parts);
  const bool top = level == 0;
  if (top) level = 1;
  if (level < n) {
    std::string_view own = parts[level];
    if (own.ends_with(".lock")) own.remove_suffix(5);
    if (one_of(own, kLogins) || (own == "annex" && level + 1 < n && parts[level + 1] == "creds")) return Reach::absent;
    // What else lies at the top of `.git` than git keeps there is not there.
    if (top && !one_of(own, kRepositoryOwn) && !own.starts_with(kSharedIndex)) return Reach::absent;
  }
  return Reach::read;
}

Reach HomeRules::reach(int dir, const std::vector<std::string_view>& parts) const {
  if (parts.empty()) return Reach::read;
  const std::optional<Reach> given = approved(parts);
  if (given == Reach::write) return *given;
  return given ? std::max(*given, ruled(dir, parts)) : ruled(dir, parts);
}

Reach HomeRules::ruled(int dir, const std::vector<std::string_view>& parts) const {
  const std::size_t n = parts.size();
  // The secrets of a home that are no hidden entry, where the folder lies near the top of it.
  if (home_part_ && std::distance(home_part_->begin(), home_part_->end()) + static_cast<std::ptrdiff_t>(n) <= 3) {
    std::string rel = home_part_->native();
    for (std::string_view p : parts) {
      if (!rel.empty()) rel += '/';
      rel += p;
    }
    if (secret_below_home(rel)) return Reach::absent;
  }
  // The most the entry may be given, as the hidden entries it lies in allow.
  Reach most = Reach::write;
  bool asked = false;  // whether the index was asked about the whole path
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view name = parts[k];
    // What lies below a project's packages is theirs, as it is, but what makes a repository.
    if (packages_folder(name)) return std::min(most, below_packages(parts, k + 1));
    // The folder's own repository: read-only, and only what git keeps there.
    if (k == 0 && name == ".git") return in_repository(parts);
    if (name == ".gitignore" && k + 1 == n) break;
    if (name.starts_with('.')) {
      // A hidden entry the repository tracks is the project's, but for those kept from runs; what
      // lies in it is there only where the index tracks it too (or a folder of what it tracks).
      if (!asked && (!tracked_ || !tracked_->tracks(parts))) {
        // In a folder a tool marked as its cache, as in a packages folder.
        for (std::size_t count = 1; count <= k; ++count)
          if (cache_folder(parts, count)) return std::min(most, below_packages(parts, count));
        return Reach::absent;
      }
      asked = true;
      if (const KeptEntry* kept = tracked_kept(parts, k)) most = std::min(most, kept->reach);
      if (most == Reach::absent) return most;
      continue;
    }
    if (launcher(name)) return Reach::absent;
  }
  if (one_of(parts.back(), kArming)) return Reach::read;
  if (most != Reach::write || dir < 0) return most;
  // In a folder that holds a HEAD (a bare repository's, or one a clone made; a file or a link, as
  // core.preferSymlinkRefs writes it), or below one, all is read-only as in `.git`: the person's git
  // loads and follows what lies there.
  std::string up;
  for (std::size_t level = 0; level < n; ++level) {
    struct stat st {};
    if (::fstatat(dir, (up + "HEAD").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      return Reach::read;
    up += "../";
  }
  return Reach::write;
}

std::optional<std::vector<std::vector<std::string>>> HomeRules::apart() const {
  if (!approval_) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  if (approval_->repository) out.push_back({".git"});
  for (const fs::path& n : approval_->named) {
    std::vector<std::string> names;
    for (const fs::path& part : n) names.push_back(part.native());
    if (!names.empty()) out.push_back(std::move(names));
  }
  return out;
}

std::vector<std::string> HomeRules::unseen_tracked() const {
  if (!tracked_) return {};
  std::shared_ptr<const TrackedEntries::Snapshot> now = tracked_->current();
  std::lock_guard g(unseen_lock_);
  if (now == unseen_of_) return unseen_;
  std::vector<std::string> unseen;
  for (const std::string& path : now->machinery) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start < path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      parts.push_back(std::string_view(path).substr(start, end - start));
      start = end + 1;
    }
    if (reach(-1, parts) == Reach::absent) unseen.push_back(path);
  }
  unseen_of_ = std::move(now);
  unseen_ = std::move(unseen);
  return unseen_;
}

std::string refusal_line(const ServedRefusal& r, bool approved) {
  const std::string shown = as_in_home(r.path);
  const auto hidden = [](const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part.native().starts_with('.'); });
  };
  // Who does it: to a run the person approved, what its approval would have to name instead.
  const auto only = [approved](const std::string& does) {
    return approved ? "an approved command " + does + " only where its words name it"
                    : "only a command you approve " + does;
  };
  fs::path below = r.path;
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::weakly_canonical(h, ec);
    if (within(r.path, home)) {
      below = r.path.lexically_relative(home);
      break;
    }
  }
  if (r.tried == ServedRefusal::Tried::link)
    return shown + " would be a link out of its folder, or to a hidden entry or a launcher, which " +
           (approved ? "a run in a folder you allowed never makes; a run in the agent's workspace makes it there"
                     : "only a command you approve makes");
  // A change in a repository's own folder names the repository: it is written whole or not at all
  // (a settings file's lock too, which the run is not shown).
  fs::path repository;
  bool packages = false;
  for (const fs::path& part : r.path) {
    repository /= part;
    packages = packages || packages_folder(part.native());
    if (part == ".git" && !packages && (r.reach != Reach::absent || r.tried == ServedRefusal::Tried::change))
      return as_in_home(repository) + " is the folder's git repository, which " +
             (approved ? "an approved command writes only where its card says it writes the repository"
                       : "only a command you approve writes");
  }
  if (r.reach == Reach::absent) {
    const bool look = r.tried == ServedRefusal::Tried::look;
    if (hidden(below))
      return shown + " is a hidden entry of your home, which " + (look ? "this command is not shown" : only("changes"));
    if (home_machinery(r.path.filename().native()))
      return shown + " is a launcher of your desktop, which " +
             (look ? "this command is not shown" : only("makes or changes"));
    return shown + " holds logins or keys of yours, which " +
           (look ? "this command is not shown" : "a command you did not approve never reaches");
  }
  if (packages || one_of(r.path.filename().native(), kArming))
    return shown + " would make its folder a git repository of its own, which " + only("does");
  if (hidden(below)) return shown + " is a hidden entry your own tools run or obey, which " + only("changes");
  return shown + " is part of a git repository's settings, which " + only("changes");
}

std::optional<std::string> not_shown_line(const fs::path& path, const fs::path& folder) {
  const fs::path p = fold(path), f = fold(folder);
  if (p == f || !within(p, f)) return std::nullopt;
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::weakly_canonical(h, ec);
    if (!within(f, home) || f == home) continue;
    const fs::path rel = p.lexically_relative(f);
    std::vector<std::string> names;
    for (const fs::path& part : rel) names.push_back(part.native());
    const std::vector<std::string_view> parts(names.begin(), names.end());
    const HomeRules rules(f.lexically_relative(home), f);
    if (rules.reach(-1, parts) != Reach::absent) return std::nullopt;
    return refusal_line({p, Reach::absent, ServedRefusal::Tried::look});
  }
  return std::nullopt;
}

}  // namespace tolvet::sandbox

namespace tolvet::sandbox {

std::optional<std::string> history_note(const fs::path& folder) {
  const fs::path f = fold(folder);
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::weakly_canonical(h, ec);
    if (!within(f, home) || f == home) continue;
    const std::vector<std::string> unseen = HomeRules(f.lexically_relative(home), f).unseen_tracked();
    if (unseen.empty()) return std::nullopt;
    constexpr std::size_t kMostNamed = 3;
    std::string names;
    const std::size_t named = std::min(unseen.size(), kMostNamed);
    for (std::size_t i = 0; i < named; ++i)
      names += (i == 0 ? "" : i + 1 == named && unseen.size() == named ? " and " : ", ") + unseen[i];
    if (unseen.size() > named) names += " and " + std::to_string(unseen.size() - named) + " more";
    return "The git history of " + as_in_home(f) + " holds " + names +
           " as committed: commands there are not shown them in the folder, but can read them from the history (git "
           "show HEAD:" + unseen.front() + ")";
  }
  return std::nullopt;
}

}  // namespace tolvet::sandbox
