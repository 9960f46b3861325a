#include "sandbox/home_rules.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/repository_settings.hpp"
#include "sandbox/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
    "modules",       "worktrees",     "branches",        "remotes",         "FETCH_HEAD",     "ORIG_HEAD",
    "MERGE_HEAD",    "MERGE_MSG",     "MERGE_MODE",      "MERGE_AUTOSTASH", "AUTO_MERGE",     "CHERRY_PICK_HEAD",
    "REVERT_HEAD",   "REBASE_HEAD",   "COMMIT_EDITMSG",  "SQUASH_MSG",      "TAG_EDITMSG",    "BISECT_LOG",
    "BISECT_START",  "BISECT_TERMS",  "BISECT_EXPECTED_REV", "BISECT_ANCESTORS_OK", "BISECT_NAMES",
    "BISECT_RUN",    "BISECT_FIRST_PARENT", "NOTES_MERGE_PARTIAL", "NOTES_MERGE_REF", "NOTES_MERGE_WORKTREE",
    "rebase-merge",  "rebase-apply",  "sequencer",       "lfs",             "gc.pid",         "gc.log",
    "gitk.cache",    "rr-cache",      "MERGE_RR",        "lost-found",      "NOTES_EDITMSG",  "EDIT_DESCRIPTION",
    "BRANCH_DESCRIPTION", "annex",    "svn",
};
// The start of the names of the files a split index keeps beside `index`.
constexpr std::string_view kSharedIndex = "sharedindex.";
// The folders of a repository's own folder that hold its history.
constexpr std::string_view kHistory[] = {"objects", "refs", "logs"};
// The names that make a plain folder a repository to git, or lead git to one elsewhere.
constexpr std::string_view kArming[] = {"HEAD", "commondir", "gitdir"};
// The settings files of a repository's own folder and of those it keeps for submodules and worktrees.
constexpr std::string_view kSettings[] = {"config", "config.worktree"};

template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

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

const KeptEntry* tracked_kept(std::string_view name) {
  for (const KeptEntry& e : kTrackedKept) {
    const std::string_view n = e.name;
    if (n.ends_with('*') ? name.starts_with(n.substr(0, n.size() - 1)) : name == n) return &e;
  }
  return nullptr;
}

HomeRules::HomeRules(std::optional<fs::path> home_part, const fs::path& folder) : home_part_(std::move(home_part)) {
  if (home_part_ && (home_part_->empty() || *home_part_ == ".")) home_part_ = fs::path();
  // The hidden entries a repository tracks are a project's: never those of a home itself, whose
  // start files and keys a repository of the person's may well track.
  if (!folder.empty() && !(home_part_ && home_part_->empty())) {
    folder_ = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder_) tracked_ = std::make_unique<TrackedEntries>(folder_.get());
  }
}

HomeRules::~HomeRules() = default;

Reach HomeRules::below_packages(const std::vector<std::string_view>& parts, std::size_t from) const {
  for (std::size_t k = from; k < parts.size(); ++k) {
    if (parts[k] == ".git") return Reach::read;
    if (launcher(parts[k])) return Reach::absent;
  }
  return one_of(parts.back(), kArming) ? Reach::read : Reach::write;
}

Reach HomeRules::reach(int dir, const std::vector<std::string_view>& parts) const {
  if (parts.empty()) return Reach::read;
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
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view name = parts[k];
    // What lies below a project's packages is theirs, as it is, but what makes a repository.
    if (packages_folder(name)) return std::min(most, below_packages(parts, k + 1));
    if (k == 0 && name == ".git") {
      // The folder's own repository: read-only, and only what git keeps there.
      if (n == 1) return Reach::read;
      std::string_view own = parts[1];
      if (own.ends_with(".lock")) own.remove_suffix(5);
      return one_of(own, kRepositoryOwn) || own.starts_with(kSharedIndex) ? Reach::read : Reach::absent;
    }
    if (name == ".gitignore" && k + 1 == n) break;
    if (name.starts_with('.')) {
      // A hidden entry the repository tracks is the project's, but for those kept from runs.
      if (!tracked_ || !tracked_->tracks({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k + 1)}))
        return Reach::absent;
      if (const KeptEntry* kept = tracked_kept(name)) most = std::min(most, kept->reach);
      if (most == Reach::absent) return most;
      continue;
    }
    if (launcher(name)) return Reach::absent;
  }
  if (one_of(parts.back(), kArming)) return Reach::read;
  if (most != Reach::write || dir < 0) return most;
  // In a folder that holds a HEAD (a bare repository's, or one a clone made), or below one, all is
  // read-only as in `.git`: the person's git loads and follows what lies there.
  std::string up;
  for (std::size_t level = 0; level < n; ++level) {
    struct stat st {};
    if (::fstatat(dir, (up + "HEAD").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return Reach::read;
    up += "../";
  }
  return Reach::write;
}

bool HomeRules::rewritten(const std::vector<std::string_view>& parts) const {
  // The repository's settings files, and those of the repositories it keeps for its submodules and
  // worktrees (below `modules` or `worktrees`, outside their history).
  if (parts.size() < 2 || parts[0] != ".git" || !one_of(parts.back(), kSettings)) return false;
  if (parts.size() == 2) return true;
  if (parts[1] != "modules" && parts[1] != "worktrees") return false;
  return std::none_of(parts.begin() + 2, parts.end() - 1, [](std::string_view p) { return one_of(p, kHistory); });
}

std::string HomeRules::shown_text(const std::vector<std::string_view>&, std::string_view real) const {
  return shown_settings(real);
}

std::string refusal_line(const ServedRefusal& r) {
  const std::string shown = as_in_home(r.path);
  const auto hidden = [](const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part.native().starts_with('.'); });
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
    return shown + " would be a link out of its folder, or to a hidden entry or a launcher, which only a command "
                   "you approve makes";
  if (r.reach == Reach::absent) {
    const bool look = r.tried == ServedRefusal::Tried::look;
    if (hidden(below))
      return shown + " is a hidden entry of your home, which " +
             (look ? "this command is not shown" : "only a command you approve changes");
    if (home_machinery(r.path.filename().native()))
      return shown + " is a launcher of your desktop, which " +
             (look ? "this command is not shown" : "only a command you approve makes or changes");
    return shown + " holds logins or keys of yours, which " +
           (look ? "this command is not shown" : "a command you did not approve never reaches");
  }
  // A change in a repository's own folder names the repository: it is written whole or not at all.
  fs::path repository;
  bool packages = false;
  for (const fs::path& part : r.path) {
    repository /= part;
    packages = packages || packages_folder(part.native());
    if (part == ".git" && !packages)
      return as_in_home(repository) + " is the folder's git repository, which only a command you approve writes";
  }
  if (packages || one_of(r.path.filename().native(), kArming))
    return shown + " would make its folder a git repository of its own, which only a command you approve does";
  if (hidden(below))
    return shown + " is a hidden entry your own tools run or obey, which only a command you approve changes";
  return shown + " is part of a git repository's settings, which only a command you approve changes";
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
