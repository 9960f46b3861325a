#include "sandbox/home_rules.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace tolvet::sandbox {

namespace fs = std::filesystem;
using platform::Reach;

namespace {

// The files at the top of a repository's own folder that record what git has under way.
constexpr std::string_view kUnderWay[] = {
    "HEAD",        "ORIG_HEAD",  "FETCH_HEAD",       "MERGE_HEAD",  "MERGE_MSG",   "MERGE_MODE",     "AUTO_MERGE",
    "CHERRY_PICK_HEAD", "REVERT_HEAD", "REBASE_HEAD", "COMMIT_EDITMSG", "SQUASH_MSG", "TAG_EDITMSG", "index",
    "packed-refs", "shallow",    "gc.pid",           "gc.log",      "description",
};
// The folders of a repository's own folder that hold its history.
constexpr std::string_view kHistory[] = {"objects", "refs", "logs"};
// The names that make a plain folder a repository to git, or lead git to one elsewhere.
constexpr std::string_view kArming[] = {"HEAD", "commondir", "gitdir"};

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

}  // namespace

bool repository_history(const std::vector<std::string_view>& rest) {
  if (rest.empty()) return false;
  if (one_of(rest.front(), kHistory)) return true;
  if (rest.size() != 1) return false;
  std::string_view name = rest.front();
  if (name.ends_with(".lock")) name.remove_suffix(5);
  return one_of(name, kUnderWay);
}

HomeRules::HomeRules(std::optional<fs::path> home_part) : home_part_(std::move(home_part)) {
  if (home_part_ && (home_part_->empty() || *home_part_ == ".")) home_part_ = fs::path();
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
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view name = parts[k];
    // What lies below a project's packages is theirs, as it is.
    if (name == "node_modules") return Reach::write;
    if (k == 0 && name == ".git") {
      // The folder's own repository: there, its history writable, the rest read-only.
      if (n == 1) return Reach::read;
      if (dir < 0) return Reach::read;
      return repository_history({parts.begin() + 1, parts.end()}) ? Reach::write : Reach::read;
    }
    if (name == ".gitignore" && k + 1 == n) break;
    if (home_machinery(name)) return Reach::absent;
  }
  const std::string_view last = parts.back();
  if (one_of(last, kArming)) return Reach::read;
  if (dir < 0) return Reach::write;
  // In a folder that holds a HEAD (a bare repository's, or one a clone made), or below one, what the
  // person's git loads from there is read-only as in `.git`.
  std::string up;
  for (std::size_t level = 0; level < n; ++level) {
    struct stat st {};
    if (::fstatat(dir, (up + "HEAD").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      const std::vector<std::string_view> rest(parts.end() - static_cast<std::ptrdiff_t>(level + 1), parts.end());
      // Its history's folders are not made beside a HEAD that had none: that would make it one.
      if (rest.size() == 1 && one_of(rest.front(), kHistory) &&
          ::fstatat(dir, std::string(rest.front()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Reach::read;
      return repository_history(rest) ? Reach::write : Reach::read;
    }
    up += "../";
  }
  return Reach::write;
}

bool HomeRules::rewritten(const std::vector<std::string_view>& parts) const {
  return parts.size() == 2 && parts[0] == ".git" && parts[1] == "config";
}

std::string HomeRules::shown_text(const std::vector<std::string_view>&, std::string_view real) const {
  return without_logins(real);
}

std::string without_logins(std::string_view config) {
  std::string out;
  bool in_credential = false;
  for (std::size_t start = 0; start < config.size();) {
    std::size_t end = config.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = config.size();
    std::string line(config.substr(start, end - start));
    start = end + 1;
    std::string low = line;
    for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::size_t first = low.find_first_not_of(" \t");
    if (first != std::string::npos && low[first] == '[') in_credential = low.compare(first, 11, "[credential") == 0;
    if (in_credential) continue;
    const std::size_t key_end = low.find('=');
    std::string key = low.substr(first == std::string::npos ? 0 : first,
                                 key_end == std::string::npos ? std::string::npos : key_end - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key == "extraheader" || key == "password" || key == "token") continue;
    // An address's name and password: "scheme://user:secret@host" keeps "scheme://host".
    for (std::size_t at = line.find("://"); at != std::string::npos; at = line.find("://", at + 3)) {
      const std::size_t from = at + 3;
      const std::size_t stop = line.find_first_of("/ \t\"'\n", from);
      const std::size_t sign = line.rfind('@', stop == std::string::npos ? std::string::npos : stop - 1);
      if (sign != std::string::npos && sign >= from && (stop == std::string::npos || sign < stop))
        line.erase(from, sign + 1 - from);
    }
    out += line;
    if (!last) out += '\n';
  }
  return out;
}

std::string refusal_line(const platform::ServedRefusal& r) {
  std::string shown = r.path.native();
  fs::path rel;
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::weakly_canonical(h, ec);
    if (within(r.path, home)) {
      rel = r.path.lexically_relative(home);
      shown = "~/" + rel.native();
      break;
    }
  }
  if (r.reach == Reach::absent) {
    const fs::path& of = rel.empty() ? r.path : rel;
    const bool dot = std::any_of(of.begin(), of.end(), [](const fs::path& p) { return p.native().starts_with('.'); });
    if (dot) return shown + " is a hidden entry of your home, which only a command you approve changes";
    if (home_machinery(r.path.filename().native()))
      return shown + " is a launcher of your desktop, which only a command you approve makes or changes";
    return shown + " holds logins or keys of yours, which a command you did not approve never reaches";
  }
  const bool in_repository = std::any_of(r.path.begin(), r.path.end(), [](const fs::path& p) { return p == ".git"; });
  if (!in_repository && one_of(r.path.filename().native(), kArming))
    return shown + " would make its folder a git repository of its own, which only a command you approve does";
  return shown + " is part of a git repository's settings, which only a command you approve changes";
}

}  // namespace tolvet::sandbox
