#include "sandbox/links.hpp"

#include "crypto/crypto.hpp"
#include "data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostShown = 5;
// Entries looked at inside the folders a command names, all folders together.
constexpr std::size_t kMostLookedAt = 5000;
// Names the wildcards of a command may stand for, all together, and names read from folders to
// match them.
constexpr std::size_t kMostMatched = 1000;
constexpr std::size_t kMostRead = 5000;
// Links out of the workspace noted, and paths a petition keeps by name (the digest covers all).
constexpr std::size_t kMostNoted = 64;

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ';' || c == '&' ||
         c == '|' || c == '(' || c == ')' || c == '<' || c == '>' || c == '`';
}

// The words of a command that could name paths: between white space and the shell's operators,
// without quotes, and the value of an "--option=value".
std::vector<std::string> path_words(std::string_view command) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (auto eq = word.find('='); eq != std::string::npos) word = word.substr(eq + 1);
    if (!word.empty() && word.front() != '-') out.push_back(word);
    word.clear();
  };
  for (char c : command) {
    if (is_separator(c)) {
      flush();
    } else if (c != '"' && c != '\'') {
      word += c;
    }
  }
  flush();
  return out;
}

// The home folder as the command's shell sees it ("~", "$HOME").
std::optional<fs::path> home() {
  auto h = platform::user_home();
  if (!h || !h->is_absolute()) return std::nullopt;
  return fold(*h);
}

// The absolute path a word names, or none for a word the shell would expand otherwise ("~user",
// "$OTHER").
std::optional<fs::path> word_path(const std::string& word, const fs::path& folder) {
  std::string_view w = word;
  std::string_view rest;
  bool from_home = false;
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (w == prefix || (w.starts_with(prefix) && w.substr(prefix.size()).starts_with('/'))) {
      from_home = true;
      rest = w.substr(prefix.size());
      break;
    }
  }
  if (from_home) {
    auto h = home();
    if (!h) return std::nullopt;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return fold(rest.empty() ? *h : *h / fs::path(rest));
  }
  if (w.starts_with('~') || w.find('$') != std::string_view::npos) return std::nullopt;
  return fold(fs::path(w).is_absolute() ? fs::path(w) : folder / fs::path(w));
}

// Where a path leads, every link followed; for a link whose target is missing, where the target
// would be.
fs::path leads_to(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (!ec) return real;
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    fs::path target = fs::read_symlink(p, ec);
    if (!ec) {
      if (target.is_relative()) target = leads_to(p.parent_path()) / target;
      return fold(fs::weakly_canonical(target, ec));
    }
  }
  return fold(fs::weakly_canonical(p, ec));
}

// A path as the human reads it: "~/..." inside the home folder, lexically or at its real place.
std::string shown(const fs::path& p) {
  if (auto h = home()) {
    std::error_code ec;
    for (const fs::path& at : {*h, fs::weakly_canonical(*h, ec)})
      if (!at.empty() && within(p, at) && p != at) return "~/" + p.lexically_relative(at).native();
  }
  return p.native();
}

std::string link_text(const std::string& given, const fs::path& target) {
  return given + " is a link to " + shown(target);
}

// The names a wildcard's matching may still read from folders, on this thread; glob(3) reads
// through the functions below, which end a folder early once none are left.
struct Reading {
  std::size_t left = kMostRead;
  bool cut = false;
};
thread_local Reading* reading = nullptr;

void* open_folder(const char* name) { return ::opendir(name); }
void close_folder(void* dir) { ::closedir(static_cast<DIR*>(dir)); }
struct dirent* read_folder(void* dir) {
  if (reading && reading->left == 0) {
    reading->cut = true;
    return nullptr;
  }
  if (reading) --reading->left;
  return ::readdir(static_cast<DIR*>(dir));
}

// The matches of `pattern`, as glob(3) finds them, while `r` has names left to read; `r.cut` tells
// whether a folder was left unread.
std::vector<fs::path> matches(const fs::path& pattern, Reading& r) {
  r.cut = false;
  glob_t g{};
  g.gl_opendir = open_folder;
  g.gl_closedir = close_folder;
  g.gl_readdir = read_folder;
  g.gl_lstat = ::lstat;
  g.gl_stat = ::stat;
  reading = &r;
  std::vector<fs::path> out;
  if (::glob(pattern.c_str(), GLOB_ALTDIRFUNC, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  reading = nullptr;
  ::globfree(&g);
  return out;
}

// Every path a command names, wildcards expanded to their bounds; `cut` gets a line for each
// wildcard whose matching met one.
std::vector<NamedPath> named(std::string_view command, const fs::path& folder, std::vector<std::string>& cut) {
  std::vector<NamedPath> out;
  std::size_t matched = 0;
  Reading read;
  for (const std::string& word : path_words(command)) {
    auto p = word_path(word, folder);
    if (!p) continue;
    if (word.find_first_of("*?[") != std::string::npos) {
      // Past a bound, no path of the command is known to lead where it reads: a line says so.
      const std::vector<fs::path> found = matches(*p, read);
      if (read.cut)
        cut.push_back(word + " was matched against " + std::to_string(kMostRead) +
                      " names, and no more: the paths past them were not looked at");
      else if (matched + found.size() > kMostMatched)
        cut.push_back(word + " names more than " + std::to_string(kMostMatched) +
                      " paths: those past them were not looked at");
      for (const fs::path& match : found) {
        if (matched == kMostMatched) break;
        ++matched;
        const std::string given = fs::path(word).is_absolute()                  ? match.native()
                                  : word.front() == '~' || word.front() == '$' ? shown(match)
                                                                               : match.lexically_relative(folder).native();
        out.push_back({given, fold(match), leads_to(match)});
      }
      if (!found.empty()) continue;
      // A wildcard that matches nothing is passed on as it is written.
    }
    out.push_back({word, *p, leads_to(*p)});
  }
  return out;
}

// Whether a path leads elsewhere than it reads: a link on its way.
bool leads_elsewhere(const NamedPath& n) { return n.target != n.path && shown(n.target) != shown(n.path); }

void add_shown(std::vector<std::string>& shown_texts, const std::string& text) {
  if (shown_texts.size() < kMostShown && std::find(shown_texts.begin(), shown_texts.end(), text) == shown_texts.end())
    shown_texts.push_back(text);
}

}  // namespace

Resolution resolve(std::string_view command, const fs::path& folder, const fs::path& workspace) {
  Resolution r;
  std::vector<std::string> cut;
  r.paths = named(command, folder, cut);
  // A bound met leaves paths unknown: the human is told, and no standing rule applies.
  auto note = [&](const std::string& text) {
    if (r.out.size() < kMostNoted) r.out.push_back(text);
    add_shown(r.shown, text);
  };
  for (const std::string& c : cut) note(c);
  std::error_code ec;
  const fs::path real_ws = fs::weakly_canonical(workspace, ec);
  const fs::path lexical_ws = fold(workspace);
  std::size_t looked_at = 0;
  for (const NamedPath& n : r.paths) {
    const bool inside = !ec && (within(n.path, lexical_ws) || within(n.path, real_ws));
    if (inside && !within(n.target, real_ws)) {
      note(link_text(n.given, n.target));
      continue;
    }
    if (leads_elsewhere(n)) add_shown(r.shown, link_text(n.given, n.target));
    if (!inside) continue;
    // A folder in the workspace: the links inside it that lead out.
    std::error_code dir_ec;
    if (!fs::is_directory(n.target, dir_ec)) continue;
    fs::recursive_directory_iterator it(n.target, fs::directory_options::skip_permission_denied, dir_ec), end;
    for (; !dir_ec && it != end && r.out.size() < kMostNoted && looked_at < kMostLookedAt; it.increment(dir_ec)) {
      ++looked_at;
      if (!it->is_symlink(dir_ec)) continue;
      const fs::path inner = leads_to(it->path());
      if (within(inner, real_ws)) continue;
      note(link_text((fs::path(n.given) / it->path().lexically_relative(n.target)).native(), inner));
    }
    if (!dir_ec && it != end && looked_at >= kMostLookedAt)
      note(n.given + " was looked through to " + std::to_string(kMostLookedAt) +
           " entries in all, and no more: links past them were not looked for");
  }
  return r;
}

namespace {

// The paths that lead elsewhere than they read, as [given, target]; and the links out.
Json led(const Resolution& r) {
  Json paths = Json::array();
  for (const NamedPath& n : r.paths)
    if (leads_elsewhere(n)) paths.push_back(Json::array({n.given, n.target.native()}));
  return paths;
}

std::string digest(const Json& paths, const std::vector<std::string>& out) {
  return crypto::base64_encode(crypto::sha256(Json{{"paths", paths}, {"out", out}}.dump()));
}

}  // namespace

std::optional<Json> kept(const Resolution& r, std::string_view why) {
  Json paths = led(r);
  if (paths.empty() && r.out.empty()) return std::nullopt;
  Json k = {{"why", std::string(why)}, {"digest", digest(paths, r.out)}};
  Json some = Json::array();
  for (std::size_t i = 0; i < paths.size() && i < kMostNoted; ++i) some.push_back(paths[i]);
  k["paths"] = std::move(some);
  k["out"] = r.out;
  return k;
}

void petition_paths(Json& detail, const Resolution& r, std::string_view why, std::string reason) {
  for (const std::string& l : r.shown) reason += "; " + l;
  detail["reason"] = std::move(reason);
  if (auto k = kept(r, why)) {
    detail["paths"] = std::move(*k);
  } else {
    detail.erase("paths");
  }
}

std::optional<std::string> change(const Json& before, const Resolution& now) {
  const Json paths = led(now);
  const bool kept_any = before.is_object() && before.contains("digest") && before["digest"].is_string();
  if (!kept_any && paths.empty() && now.out.empty()) return std::nullopt;
  if (kept_any && before["digest"].get<std::string>() == digest(paths, now.out)) return std::nullopt;
  // Where the petition's paths led, by what the command gives.
  std::vector<std::pair<std::string, std::string>> was;
  if (kept_any && before.contains("paths") && before["paths"].is_array())
    for (const Json& p : before["paths"])
      if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string())
        was.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  // (Only as many as the petition kept can be told apart; a change past them gets the last line.)
  for (std::size_t i = 0; i < paths.size() && i < kMostNoted; ++i) {
    const Json& p = paths[i];
    const std::string given = p[0].get<std::string>(), target = p[1].get<std::string>();
    auto at = std::find_if(was.begin(), was.end(), [&](const auto& w) { return w.first == given; });
    if (at == was.end() || at->second != target) return given + " is now a link to " + shown(fs::path(target));
  }
  for (const auto& [given, target] : was) {
    const bool still = std::any_of(paths.begin(), paths.end(), [&](const Json& p) { return p[0] == given; });
    if (!still) return given + " is no longer a link to " + shown(fs::path(target));
  }
  std::vector<std::string> out_before;
  if (kept_any && before.contains("out") && before["out"].is_array())
    for (const Json& o : before["out"])
      if (o.is_string()) out_before.push_back(o.get<std::string>());
  for (const std::string& o : now.out)
    if (std::find(out_before.begin(), out_before.end(), o) == out_before.end()) return o + " now";
  return std::string("the paths it names lead elsewhere than the petition showed");
}

}  // namespace tolvet::sandbox
