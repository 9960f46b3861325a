#include "sandbox/named_paths.hpp"

#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "desktop/data_home.hpp"
#include "sandbox/path_word.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/words.hpp"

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

// Where a path leads, every link followed; for a link whose target is missing, where the target
// would be. A path the system cannot look up (a name longer than any it holds) leads where it reads.
fs::path leads_to(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (!ec) return real;
  const auto weakly = [](const fs::path& q) {
    std::error_code wec;
    fs::path w = fs::weakly_canonical(q, wec);
    return fold(wec ? q : w);
  };
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    fs::path target = fs::read_symlink(p, ec);
    if (!ec) {
      if (target.is_relative()) target = leads_to(p.parent_path()) / target;
      return weakly(target);
    }
  }
  return weakly(p);
}

// A path's text as a petition shows it (`shown_path`).
std::string as_shown(std::string_view path) { return text::middle_cut(text::visible(path), kMostPathShown); }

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
  return as_shown(given) + " is a link to " + as_shown(shown(target));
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
std::vector<fs::path> matches(const std::string& pattern, Reading& r) {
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
// wildcard whose matching met one, `unresolved` why the first word that names nothing known before
// the command runs does so.
std::vector<NamedPath> named(std::string_view command, const fs::path& folder, std::vector<std::string>& cut,
                             std::optional<std::string>& unresolved) {
  std::vector<NamedPath> out;
  std::size_t matched = 0;
  Reading read;
  const Words words = read_words(command);
  unresolved = words.unreadable;
  const bool home_set = sets_home(words);
  for (const PathWord& pw : path_words(words, home_set ? std::vector<fs::path>{} : std::vector<fs::path>{fold(folder)})) {
    const WordPath p = word_path(pw, folder, std::nullopt, home_set);
    if (p.unresolved) {
      if (!unresolved) unresolved = p.unresolved;
      continue;
    }
    const std::string& word = pw.text;
    if (p.pattern) {
      // Past a bound, no path of the command is known to lead where it reads: a line says so.
      const std::vector<fs::path> found = matches(*p.pattern, read);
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
        // A name the shell puts where a word starting with a wildcard stood is read by the program as
        // an option when it starts with "-": what the command does is then not what it reads.
        const bool wild_first = pw.marks.front() == Mark::plain && (word[0] == '*' || word[0] == '?' || word[0] == '[');
        if (pw.whole && wild_first && given.starts_with('-'))
          cut.push_back(word + " matches " + given + ", which the program reads as an option");
        out.push_back({given, fold(match), leads_to(match)});
      }
      if (!found.empty()) continue;
      // A wildcard that matches nothing is passed on as it is written.
    }
    out.push_back({word, p.path, leads_to(p.path)});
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

std::optional<std::vector<fs::path>> word_paths(const Token& word, const fs::path& folder) {
  if (word.op || word.text.empty()) return std::nullopt;
  const PathWord pw = part_of(word, 0);
  const WordPath p = word_path(pw, folder);
  if (p.unresolved) return std::nullopt;
  if (!p.pattern) return std::vector<fs::path>{p.path};
  Reading read;
  std::vector<fs::path> found = matches(*p.pattern, read);
  if (read.cut || found.size() > kMostMatched) return std::nullopt;
  if (found.empty()) return std::vector<fs::path>{p.path};
  for (fs::path& f : found) f = fold(f);
  return found;
}

std::vector<PlacedWord> placed_words(const Words& words, const fs::path& folder) {
  std::vector<PlacedWord> out;
  std::vector<fs::path> folders{fold(folder)};
  // What "$HOME" holds in a confined run: the folder it starts in.
  const std::optional<fs::path> confined_home = fold(folder);
  const bool home_set = sets_home(words);
  bool unknown_cd = false;
  Reading read;
  std::size_t matched = 0;
  // The places a part of a word names from each folder the shell may be in.
  auto place = [&](const PathWord& pw) {
    PlacedWord w;
    w.given = pw.text;
    bool relative = true;
    for (std::size_t k = 0; k < folders.size(); ++k) {
      const fs::path& f = folders[k];
      const WordPath p = word_path(pw, f, confined_home, home_set);
      if (p.unresolved) {
        w.unresolved = true;
        return w;
      }
      relative = !(pw.text.starts_with('/') || (pw.whole && pw.text.starts_with('~')) || pw.text.starts_with("$HOME") ||
                   pw.text.starts_with("${HOME}"));
      w.paths.push_back(p.path);
      if (p.pattern) {
        w.patterns.push_back(*p.pattern);
        if (matched < kMostMatched) {
          for (fs::path& m : matches(*p.pattern, read)) {
            if (++matched > kMostMatched) break;
            w.paths.push_back(fold(m));
          }
        }
      }
      if (!relative) break;
      if (k == 0) {
        w.from_folder = w.paths.size();
        w.patterns_from_folder = w.patterns.size();
      }
    }
    if (!relative) w.from_folder = w.patterns_from_folder = 0;
    w.after_unknown_cd = relative && unknown_cd;
    return w;
  };
  bool at_start = true;
  bool cd_next = false;  // the word after a `cd` is where it goes
  for (std::size_t i = 0; i < words.tokens.size(); ++i) {
    const Token& t = words.tokens[i];
    if (t.op) {
      if (cd_next && !redirection(t.text)) unknown_cd = true;  // `cd` alone: the home folder
      if (!redirection(t.text)) {
        cd_next = false;
        at_start = true;
      }
      continue;
    }
    if (t.text.empty()) continue;
    const bool starts = at_start;
    at_start = false;
    // What may stand before the program: an assignment, a brace, the shell's `command`.
    if (starts && !t.quoted &&
        (t.text == "{" || t.text == "command" || t.text == "builtin" ||
         (t.text.find('=') != std::string::npos && t.text.front() != '=' && t.text.front() != '-')))
      at_start = true;
    if (starts && t.text == "cd" && !t.quoted) {
      cd_next = true;
      continue;
    }
    if (cd_next && (t.text == "-L" || t.text == "-P")) continue;
    // A program named without a slash is looked for on the search path, not in the folder.
    if (starts && !cd_next && t.text.find('/') == std::string::npos && t.text.find('=') == std::string::npos) continue;
    if (cd_next) {
      cd_next = false;
      PlacedWord w = place(part_of(t, 0));
      if (w.unresolved || t.text == "-" || !w.patterns.empty()) {
        unknown_cd = true;
      } else {
        for (const fs::path& p : w.paths) folders.push_back(p);
      }
      out.push_back(std::move(w));
      continue;
    }
    Words one;
    one.tokens.push_back(t);
    for (const PathWord& pw : path_words(one, unknown_cd || home_set ? std::vector<fs::path>{} : folders, starts))
      out.push_back(place(pw));
  }
  return out;
}

Resolution resolve(std::string_view command, const fs::path& folder, const fs::path& workspace) {
  Resolution r;
  std::vector<std::string> cut;
  r.paths = named(command, folder, cut, r.unresolved);
  // A bound met leaves paths unknown: the human is told, and no standing rule applies.
  auto note = [&](const std::string& text) {
    if (r.out.size() < kMostNoted) r.out.push_back(text);
    add_shown(r.shown, text);
  };
  // So does a word whose paths are known only when the command runs, which no approval runs.
  if (r.unresolved) note(*r.unresolved + ", so the paths it names can't be shown and it can't be approved");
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

std::vector<fs::path> add_paths(Resolution& r, const std::vector<fs::path>& paths) {
  std::vector<fs::path> added;
  for (const fs::path& p : paths) {
    const fs::path at = fold(p);
    if (!at.is_absolute() ||
        std::any_of(r.paths.begin(), r.paths.end(), [&](const NamedPath& n) { return n.path == at; }))
      continue;
    r.paths.push_back({at.native(), at, leads_to(at)});
    if (leads_elsewhere(r.paths.back())) add_shown(r.shown, link_text(at.native(), r.paths.back().target));
    added.push_back(at);
  }
  return added;
}

std::vector<fs::path> not_named(const Resolution& r, const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const fs::path& p : paths) {
    const fs::path at = fold(p);
    if (!at.is_absolute() || std::find(out.begin(), out.end(), at) != out.end() ||
        std::any_of(r.paths.begin(), r.paths.end(), [&](const NamedPath& n) { return n.path == at; }))
      continue;
    out.push_back(at);
  }
  return out;
}

std::string shown_path(const fs::path& p) { return as_shown(p.native()); }

std::string refused_reason(const std::vector<fs::path>& paths, const std::vector<fs::path>& hidden) {
  const auto list = [](const std::vector<fs::path>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : i + 1 == v.size() ? " and " : ", ") + shown_path(v[i]);
    return out;
  };
  std::string reason = "the sandbox refused it: it reached for " + list(paths) + ", which its command does not name";
  if (!hidden.empty())
    reason += "; approved, it still does not see " + (hidden.size() == 1 && paths.size() == 1 ? "it" : list(hidden));
  return reason;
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
  // An approval never runs a command whose paths are known only when it runs: none is offered.
  if (r.unresolved)
    detail["approvable"] = false;
  else
    detail.erase("approvable");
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
    if (at == was.end() || at->second != target)
      return as_shown(given) + " is now a link to " + as_shown(shown(fs::path(target)));
  }
  for (const auto& [given, target] : was) {
    const bool still = std::any_of(paths.begin(), paths.end(), [&](const Json& p) { return p[0] == given; });
    if (!still)
      return as_shown(given) + " is no longer a link to " + as_shown(shown(fs::path(target)));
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
