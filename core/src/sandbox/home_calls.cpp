// The judging of the calls a run makes in a served folder that make, name, move or remove an entry:
// each is judged by where every entry it touches stands after it.
#include "sandbox/home_rules.hpp"

#include "base/beneath.hpp"
#include "desktop/data_home.hpp"
#include "sandbox/person_shell.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>

namespace tolvet::sandbox {

using platform::ServedCall;
using platform::ServedVerdict;

namespace {

// A path below the served folder, part by part.
using Place = std::vector<std::string>;

// How many links a link's text may pass through on the disk: past it the link is refused.
constexpr int kMostFollowed = 40;
// The system's own programs, which an environment a project makes may name by their full path
// (`python -m venv` links the interpreter so): no account but the system's writes there.
constexpr std::string_view kSystemPrograms = "/usr/";

bool launcher(std::string_view name) { return !name.starts_with('.') && home_machinery(name); }

bool in_packages(const Place& at) {
  return std::any_of(at.begin(), at.end(), [](const std::string& p) { return packages_folder(p); });
}

// Each part of `text` split at "/".
template <typename F>
bool each_part(std::string_view text, F&& f) {
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (!f(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// Whether `text` names one of the system's programs by its full path, or one of the person's
// toolchains that runs are given read-only (`person_toolchains`: ~/.pyenv, whose Python a venv links
// so), through no "." or ".." and no hidden entry below it.
bool system_program(std::string_view text) {
  const auto below = [](std::string_view rest) {
    return each_part(rest, [](std::string_view p) { return !p.empty() && !p.starts_with('.'); });
  };
  if (text.starts_with(kSystemPrograms)) return below(text.substr(kSystemPrograms.size()));
  if (!text.starts_with('/')) return false;
  const std::vector<std::filesystem::path> trees = person_toolchains();
  if (trees.empty()) return false;
  // Each tree at its real place, and as it reads below a home folder as given.
  std::vector<std::filesystem::path> tops = trees;
  for (const std::filesystem::path& h : platform::home_folders()) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(h, ec);
    if (ec || real == fold(h)) continue;
    for (const std::filesystem::path& t : trees)
      if (within(t, real)) tops.push_back(fold(h) / t.lexically_relative(real));
  }
  for (const std::filesystem::path& tree : tops) {
    const std::string top = tree.native() + "/";
    if (text.size() > top.size() && text.starts_with(top)) return below(text.substr(top.size()));
  }
  return false;
}

std::string joined(const Place& at) {
  std::string p;
  for (const std::string& part : at) {
    if (!p.empty()) p += '/';
    p += part;
  }
  return p;
}

bool starts(const Place& at, const std::vector<std::string_view>& prefix) {
  return at.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), at.begin());
}

// The way a link's text is followed from the folder that holds it.
struct Walk {
  int root = -1;  // the served folder, where its entries are looked at; -1 to judge by names alone
  // The places whose entries the call itself moves: what lies there now is not what will, so the
  // names are judged there as they are written.
  std::vector<std::vector<std::string_view>> moving;
  int followed = 0;
  bool system = false;  // the way has left the folder for the system's programs, through a link that may lead there
  // How many parts of the way from the served folder stand as they are on the disk: the link's own
  // folders, less those a ".." climbed out of. Each name a link's text adds after them could be, or
  // come to be, a link of its own leading elsewhere.
  std::size_t fixed = 0;

  // What was found on the disk at a place, each place looked at once in a call: the links of a
  // moved folder mostly pass through the same folders.
  struct Look {
    enum Seen { entry, link, missing, unreadable } seen = unreadable;
    std::string text;  // a link's
  };
  std::unordered_map<std::string, Look> looks;

  const Look& looked(const Place& at) {
    std::string path = joined(at);
    if (const auto it = looks.find(path); it != looks.end()) return it->second;
    Look look;
    const UniqueFd fd(open_beneath_no_links(root, path, O_PATH | O_NOFOLLOW));
    struct stat st {};
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) look.seen = Look::missing;
    } else if (::fstat(fd.get(), &st) == 0) {
      look.seen = S_ISLNK(st.st_mode) ? Look::link : Look::entry;
      char buf[4096];
      const ssize_t n = S_ISLNK(st.st_mode) ? ::readlinkat(fd.get(), "", buf, sizeof buf) : 0;
      if (look.seen == Look::link && (n <= 0 || static_cast<std::size_t>(n) == sizeof buf)) look.seen = Look::unreadable;
      else if (look.seen == Look::link) look.text.assign(buf, static_cast<std::size_t>(n));
    }
    return looks.emplace(std::move(path), std::move(look)).first->second;
  }

  // Whether a hidden name may come next on the way at `at`: below a packages folder among the folders
  // the way stands in on the disk, or right in one a name of the text gives (a name before that one
  // could come to be a link out of the packages, `node_modules/l/.env` with `l` made a link to "..").
  bool hidden_allowed(const Place& at) const {
    return at.size() <= fixed ? in_packages(at) : packages_folder(at.back());
  }

  // Whether the entry at `at` is one to look at on the disk.
  bool looked_at(const Place& at) const {
    if (root < 0) return false;
    return std::none_of(moving.begin(), moving.end(), [&](const auto& m) { return starts(at, m); });
  }

  // Follows `text` from the folder `at`, leaving `at` where it leads; `there` is cleared once a part
  // of the way is missing on the disk. False where the way climbs out of the folder or after a name
  // (a name could be a link of the person's that ".." after it climbs out of), or passes through a
  // hidden entry (but in a packages folder, `hidden_allowed`) or a launcher.
  bool follow(Place& at, std::string_view text, bool& there) {
    if (text.empty() || text.starts_with('/')) return false;
    bool climbing = true;
    return each_part(text, [&](std::string_view part) {
      if (part.empty() || part == ".") return true;
      // Past a link to the system's programs, names down from there alone.
      if (system) return part != ".." && !part.starts_with('.');
      if (part == "..") {
        if (!climbing || at.empty()) return false;
        at.pop_back();
        fixed = std::min(fixed, at.size());
        return true;
      }
      climbing = false;
      if (launcher(part)) return false;
      if (part.starts_with('.') && !packages_folder(part) && !hidden_allowed(at)) return false;
      at.emplace_back(part);
      if (!there || !looked_at(at)) return true;
      // The part as it is on the disk: a link there is followed from where it stands.
      const Look& look = looked(at);
      if (look.seen == Look::missing) there = false;
      if (look.seen != Look::link) return look.seen != Look::unreadable;
      if (++followed > kMostFollowed) return false;
      at.pop_back();
      const std::string_view text = look.text;
      if (!text.starts_with('/')) return follow(at, text, there);
      system = in_packages(at) && system_program(text);
      return system;
    });
  }

  // Whether a link whose text is `target` may stand at `parts`.
  bool may_stand(const Place& parts, std::string_view target) {
    if (parts.empty() || packages_folder(parts.back())) return false;
    Place at(parts.begin(), parts.end() - 1);
    if (target.starts_with('/')) return in_packages(at) && system_program(target);
    followed = 0;
    system = false;
    fixed = at.size();
    bool there = true;
    return follow(at, target, there);
  }
};

// Whether `parts` names an ordinary entry that is a file alone (`.gitignore`): a folder there would
// hold hidden entries the run may not make.
bool file_alone(const std::vector<std::string_view>& parts) {
  return !parts.empty() && std::any_of(std::begin(kOrdinaryEntries), std::end(kOrdinaryEntries), [&](const auto& e) {
    return !e.packages && e.name == parts.back();
  });
}

Place place_of(const std::vector<std::string_view>& parts) { return Place(parts.begin(), parts.end()); }

// Whether the entry at `from` (its kind `kind`) may come to stand at `to`, with the links it holds.
ServedVerdict moved(const HomeRules& rules, Walk& walk, const ServedCall& call, const platform::ServedEntry& entry,
                    const std::vector<std::string_view>& to, bool other) {
  if (entry.kind == S_IFLNK && !walk.may_stand(place_of(to), entry.target)) return {EXDEV, place_of(to)};
  if (entry.kind != S_IFDIR) return {};
  if (file_alone(to)) return {EACCES, {}};
  const auto is_or_in = [](const std::vector<std::string_view>& parts, auto&& edge) {
    return std::any_of(parts.begin(), parts.end(), edge);
  };
  for (const auto& e : kOrdinaryEntries) {
    if (!e.packages) continue;
    const auto named = [&](std::string_view p) { return p == e.name; };
    if (is_or_in(entry.parts, named) != is_or_in(to, named)) return {EXDEV, {}};
  }
  const auto repository = [](std::string_view p) { return p == ".git"; };
  if (is_or_in(entry.parts, repository) != is_or_in(to, repository)) return {EXDEV, {}};
  // A folder a tool marked as its cache carries its mark where it goes; none moves into or out of one
  // (nor of a build folder the run made, which is one at its place alone).
  const bool cache = rules.in_cache(entry.parts, true);
  if (cache != (rules.in_cache(to, false) || rules.marked_cache(entry.parts))) return {EXDEV, {}};
  // Outside the packages folders, a folder holding what the run is not shown (the person's hidden
  // entries, what a cache's mark taken away no longer shows) stays where it is: `mv` copies what the
  // run sees.
  if (!cache && !in_packages(place_of(entry.parts)) && rules.holds_unseen(entry.parts)) return {EXDEV, {}};
  if (!call.held_all) return {EXDEV, {}};
  for (const ServedCall::Held& h : call.held) {
    if (h.other != other) continue;
    Place at = place_of(to);
    at.insert(at.end(), h.below.begin(), h.below.end());
    if (!walk.may_stand(at, h.target)) return {EXDEV, at};
  }
  return {};
}

}  // namespace

ServedVerdict HomeRules::judge(const ServedCall& call) const {
  Walk walk{call.root, {}, 0, false, 0, {}};
  switch (call.kind) {
    case ServedCall::Kind::make:
      if (call.from.kind == S_IFDIR && file_alone(call.from.parts)) return {EACCES, {}};
      if (call.from.kind == S_IFDIR) made_folder(call.from.parts);
      return {};
    case ServedCall::Kind::remove:
      removed(call.from.parts);
      return {};
    case ServedCall::Kind::symlink:
      if (walk.may_stand(place_of(call.from.parts), call.from.target)) return {};
      return {EPERM, place_of(call.from.parts)};
    case ServedCall::Kind::link:
      if (call.from.kind != S_IFLNK || walk.may_stand(place_of(call.to.parts), call.from.target)) return {};
      return {EPERM, place_of(call.to.parts)};
    case ServedCall::Kind::rename:
    case ServedCall::Kind::exchange: {
      walk.moving = {call.from.parts, call.to.parts};
      if (ServedVerdict v = moved(*this, walk, call, call.from, call.to.parts, false); v.error != 0) return v;
      if (call.kind == ServedCall::Kind::rename) return {};
      return moved(*this, walk, call, call.to, call.from.parts, true);
    }
  }
  return {};
}

}  // namespace tolvet::sandbox
