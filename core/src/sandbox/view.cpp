#include "sandbox/view.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/allow.hpp"
#include "sandbox/named_paths.hpp"
#include "sandbox/person_shell.hpp"
#include "sandbox/machinery.hpp"
#include "sandbox/managers.hpp"
#include "sandbox/precheck.hpp"
#include "files/resolver.hpp"
#include "files/stream.hpp"
#include "sandbox/secrets.hpp"
#include "confine/sockets.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <optional>
#include <string>

namespace tolvet::sandbox {
using platform::Resolver;

namespace fs = std::filesystem;

namespace {

// Folders at the top of a home folder that hold a version manager's or a distribution's whole
// install: what the shims or programs on the search path run lies anywhere in them.
constexpr auto kInstallTrees = std::to_array<std::string_view>(
    {".pyenv", ".rbenv", ".nodenv", ".goenv", ".jenv", ".plenv", ".phpenv", ".nvm", ".volta", ".asdf", ".sdkman",
     ".rustup", ".deno", ".bun", ".ghcup", ".elan", ".opam", ".juliaup", ".pixi", ".conda", ".linuxbrew", "miniconda3",
     "miniconda", "anaconda3", "anaconda", "miniforge3", "mambaforge", "micromamba"});

// Where a path is or would be: as it reads, and its existing part followed to its real place.
std::vector<fs::path> places_of(const fs::path& p) {
  std::vector<fs::path> out{fold(p)};
  std::error_code ec;
  if (fs::path r = fs::weakly_canonical(p, ec); !ec && r != out.front()) out.push_back(fold(r));
  return out;
}

std::vector<fs::path> places_of(const std::vector<fs::path>& v) {
  std::vector<fs::path> out;
  for (const fs::path& p : v)
    for (fs::path& q : places_of(p)) out.push_back(std::move(q));
  return out;
}

// The same, with the folders on the way looked at once for all of them.
std::vector<fs::path> places_of(const fs::path& p, Resolver& resolver) {
  std::vector<fs::path> out{fold(p)};
  if (std::optional<fs::path> r = resolver.weakly(p); r && *r != out.front()) out.push_back(fold(*r));
  return out;
}

std::vector<fs::path> places_of(const std::vector<fs::path>& v, Resolver& resolver) {
  std::vector<fs::path> out;
  for (const fs::path& p : v)
    for (fs::path& q : places_of(p, resolver)) out.push_back(std::move(q));
  return out;
}

std::optional<fs::path> real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

void add_once(std::vector<fs::path>& v, fs::path p) {
  if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(std::move(p));
}

std::vector<fs::path> homes_at_their_places() { return places_of(platform::home_folders()); }

// Of a path that is not there: the nearest of its folders that is, at its real place, and the name
// below it that is missing; `parent` when that folder is the path's own; `below`, the rest of the
// path below that name.
struct NewName {
  fs::path folder;
  fs::path name;
  bool parent = false;
  fs::path below;
};
std::optional<NewName> new_name(const fs::path& missing) {
  NewName n{missing.parent_path(), missing.filename(), true, {}};
  for (;;) {
    if (n.name.empty() || n.name == "." || n.name == "..") return std::nullopt;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(n.folder, ec))) break;
    if (n.folder == n.folder.root_path() || n.folder.empty()) return std::nullopt;
    n.below = n.below.empty() ? n.name : n.name / n.below;
    n.name = n.folder.filename();
    n.folder = n.folder.parent_path();
    n.parent = false;
  }
  const std::optional<fs::path> at = real(n.folder);
  if (!at) return std::nullopt;
  n.folder = *at;
  return n;
}

}  // namespace

bool touches(const fs::path& p, const std::vector<fs::path>& v) {
  return std::any_of(v.begin(), v.end(), [&](const fs::path& f) { return within(p, f) || within(f, p); });
}

const std::vector<fs::path>& temporary_folders() {
  static const std::vector<fs::path> folders = {"/tmp", "/var/tmp", "/dev/shm"};
  return folders;
}

namespace {

std::vector<fs::path> program_trees(std::string_view search_path, Resolver& resolver) {
  const std::vector<fs::path> homes = places_of(platform::home_folders(), resolver);
  std::vector<fs::path> out;
  auto keep = [&](const fs::path& p) {
    if (auto r = real(p); r && std::none_of(homes.begin(), homes.end(), [&](const fs::path& h) { return within(h, *r); }))
      add_once(out, *r);
  };
  for (std::size_t start = 0; start <= search_path.size();) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const fs::path dir(search_path.substr(start, end - start));
    start = end + 1;
    if (!dir.is_absolute()) continue;
    for (const fs::path& at : places_of(dir, resolver)) {
      auto home = std::find_if(homes.begin(), homes.end(), [&](const fs::path& h) { return within(at, h) && at != h; });
      if (home == homes.end()) continue;
      // A server listening in a program folder or its prefix would answer the run through the
      // read-only mount: one that holds a socket is left out, and a prefix that holds one too.
      if (platform::holds_a_socket(at)) continue;
      keep(at);
      const fs::path top = *home / *at.lexically_relative(*home).begin();
      const std::string name = top.filename().native();
      if (std::find(kInstallTrees.begin(), kInstallTrees.end(), name) != kInstallTrees.end()) keep(top);
      // rustup's programs in ~/.cargo/bin run the toolchains it keeps in ~/.rustup.
      if (name == ".cargo") keep(*home / ".rustup");
      if (at.filename() == "bin" && at.parent_path() != *home) {
        // ~/.local holds the desktop's data beside the libraries of the programs in ~/.local/bin.
        if (at.parent_path() == *home / ".local") keep(*home / ".local" / "lib");
        else if (!platform::holds_a_socket(at.parent_path())) keep(at.parent_path());
      }
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> program_trees(std::string_view search_path) {
  Resolver resolver;
  return program_trees(search_path, resolver);
}

namespace {

// The start files whose PATH lines name the person's program folders, and the most read of each.
constexpr std::string_view kPathStartFiles[] = {".profile", ".bash_profile", ".bash_login", ".bashrc", ".bash_aliases",
                                                ".cargo/env", ".zshenv", ".zprofile", ".zshrc", ".zlogin",
                                                ".config/fish/config.fish"};
constexpr std::size_t kMostStartFileBytes = 256 * 1024;

// The folders of `home` that a line of `text` setting the search path names: "$HOME/x", "${HOME}/x", "~/x" or the
// home's own path, each up to the next character that ends a PATH entry.
void path_line_folders(std::string_view text, const fs::path& home, std::vector<fs::path>& out) {
  const std::string own = home.native() + "/";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // PATH=, zsh's path+=, fish's fish_add_path and set PATH.
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("path") == std::string::npos) continue;
    for (std::string_view lead : {std::string_view("${HOME}/"), std::string_view("$HOME/"), std::string_view("~/"),
                                  std::string_view(own)}) {
      for (std::size_t at = line.find(lead); at != std::string_view::npos; at = line.find(lead, at + 1)) {
        if (lead == "~/" && at > 0 && line[at - 1] != ':' && line[at - 1] != '=' && line[at - 1] != ' ' &&
            line[at - 1] != '"' && line[at - 1] != '\'')
          continue;
        std::size_t stop = at + lead.size();
        while (stop < line.size() && std::string_view(":\"' ;)\t}`").find(line[stop]) == std::string_view::npos) ++stop;
        const std::string_view rest = line.substr(at + lead.size(), stop - at - lead.size());
        if (rest.empty() || rest.find('$') != std::string_view::npos) continue;
        add_once(out, fold(home / fs::path(rest)));
      }
    }
  }
}

}  // namespace

std::vector<fs::path> person_search_folders(std::string_view search_path) {
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& p) {
    for (fs::path& at : places_of(p)) add_once(out, std::move(at));
  };
  // The program's own, then the person's login shell's: what installers wrote into the start files
  // in any form, as the shell reads it.
  const std::string login = person_shell().search_path;
  for (std::string_view path : {search_path, std::string_view(login)}) {
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find(':', start);
      if (end == std::string_view::npos) end = path.size();
      const fs::path dir(path.substr(start, end - start));
      start = end + 1;
      if (dir.is_absolute()) add(dir);
    }
  }
  for (const fs::path& home : platform::home_folders()) {
    add(home / "bin");
    add(home / ".local" / "bin");
    std::vector<fs::path> named;
    for (std::string_view f : kPathStartFiles) {
      // A start file is read only so far: a PATH line past the bound is not looked for.
      std::string text(kMostStartFileBytes, '\0');
      platform::InFile in(home / fs::path(f));
      if (!in) continue;
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      path_line_folders(text, home, named);
    }
    for (const fs::path& n : named) add(n);
  }
  return out;
}

View view(const fs::path& folder, const std::vector<fs::path>& named, std::string_view search_path) {
  View v;
  Resolver resolver;
  const std::vector<fs::path> home_list = platform::home_folders();
  const std::vector<fs::path> secret_list = secret_paths();
  v.hidden = home_list;
  v.hidden.insert(v.hidden.end(), secret_list.begin(), secret_list.end());

  const std::vector<fs::path> homes = places_of(home_list, resolver);
  const std::vector<fs::path> secrets = places_of(secret_list, resolver);
  std::vector<fs::path> starts;
  for (const fs::path& h : home_list)
    for (std::string_view s : kStartHomePaths) starts.push_back(h / fs::path(s));
  starts = places_of(starts, resolver);
  const std::vector<fs::path> temporary = places_of(temporary_folders(), resolver);
  std::vector<fs::path> data;
  if (auto d = platform::data_home(); d && !d->empty()) {
    std::error_code ec;
    data = places_of(fs::absolute(*d, ec), resolver);
  }
  std::vector<fs::path> trees;
  for (fs::path& t : program_trees(search_path, resolver))
    if (!in_any(t, secrets)) trees.push_back(std::move(t));
  v.shown = trees;

  // The working folder: a workspace in the data home writable as always; one that holds a home
  // folder, a start file or a program tree read-only; one in a secret path hidden.
  const fs::path at_folder = real(folder).value_or(fold(folder));
  const auto held_by = [](const fs::path& at, const std::vector<fs::path>& list) {
    return std::any_of(list.begin(), list.end(), [&](const fs::path& h) { return within(h, at); });
  };
  const bool folder_open = in_any(at_folder, data) || (!in_any(at_folder, secrets) && !held_by(at_folder, homes) &&
                                                       !held_by(at_folder, starts) && !touches(at_folder, trees));
  if (folder_open) add_once(v.writable, at_folder);
  else if (!in_any(at_folder, secrets)) add_once(v.shown, at_folder);

  for (const fs::path& n : named) {
    std::error_code ec;
    const bool missing = !fs::exists(fs::symlink_status(n, ec));
    // Where the path goes when it is writable.
    std::vector<fs::path>* into = &v.writable;
    if (missing) {
      // A path of a home folder that is not there: the run is given the one name to make of it, never
      // the folder it would be made in, unless that is or holds a secret path, a start file or a
      // program tree. Nor is a home folder itself ever opened.
      const std::optional<NewName> nn = new_name(fold(n));
      if (nn && in_any(nn->folder, homes)) {
        if (folder_open && within(nn->folder, at_folder)) continue;
        if (!fs::is_directory(nn->folder, ec)) continue;
        const fs::path made = nn->folder / nn->name;
        std::vector<fs::path> places = places_of(n, resolver);
        places.push_back(made);
        const bool top = std::find(homes.begin(), homes.end(), nn->folder) != homes.end();
        if (std::none_of(places.begin(), places.end(),
                         [&](const fs::path& p) { return touches(p, secrets) || touches(p, starts) || touches(p, trees); })) {
          add_once(v.made, made);
          add_once(v.named_new, nn->below.empty() ? made : made / nn->below);
          if (!top || !nn->parent) add_once(v.trees, made);
        }
        // A run the human did not approve is given the folder of a new path below the top of a home,
        // as rules stand for it.
        if (top || !nn->parent) continue;
        into = &v.folders_of_new;
      }
    }
    std::optional<fs::path> at = missing ? real(n.parent_path()) : real(n);
    if (!at) continue;
    // What the working folder already shows, and what lies nowhere the run hides, stays as it is.
    if (folder_open && within(*at, at_folder)) continue;
    if (!in_any(*at, homes) && !in_any(*at, temporary)) continue;
    // A home folder itself is listed without its machinery, never written; never a temporary folder
    // itself, nor a folder that holds one of either.
    if (!missing && std::find(homes.begin(), homes.end(), *at) != homes.end()) {
      add_once(v.listed, *at);
      continue;
    }
    if (held_by(*at, homes) || held_by(*at, temporary)) continue;
    if (in_any(*at, temporary) && platform::holds_a_socket(*at)) continue;
    // A secret path stays hidden, named or not; so does what holds one.
    std::vector<fs::path> places = places_of(missing ? n : *at, resolver);
    places.push_back(*at);
    if (std::any_of(places.begin(), places.end(), [&](const fs::path& p) { return touches(p, secrets); })) continue;
    // A start file is read where it is, never changed nor made; a folder holding one stays hidden.
    if (std::any_of(places.begin(), places.end(), [&](const fs::path& p) { return in_any(p, starts); })) {
      if (!missing) add_once(v.shown, *at);
      continue;
    }
    if (std::any_of(places.begin(), places.end(), [&](const fs::path& p) { return touches(p, starts); })) continue;
    // A program folder of the search path, or a tree its programs run from, is never opened, nor a
    // folder above one: a program planted there would run in the person's own shell.
    if (touches(*at, trees)) continue;
    add_once(*into, *at);
  }
  return v;
}

namespace {

// Entries looked at in the folders a rule run copies or searches through, all folders together.
constexpr std::size_t kMostLookedThrough = 5000;

// Whether a folder holds a hidden entry or a launcher at any depth (never followed through a link),
// or more than can be looked through.
bool holds_machinery(const fs::path& folder, std::size_t& looked_at) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (++looked_at > kMostLookedThrough) return true;
    if (home_machinery(it->path().filename().native())) return true;
  }
  return static_cast<bool>(ec);
}

// Whether a word, read as a path, spells a hidden entry or a launcher in any of its parts.
bool spells_machinery(std::string_view word) {
  for (const fs::path& part : fs::path(word))
    if (part != "." && part != ".." && part != "/" && home_machinery(part.native())) return true;
  return false;
}

// Whether a word holds a wildcard the shell expands.
bool a_pattern(const Token& w) {
  for (std::size_t i = 0; i < w.text.size() && i < w.marks.size(); ++i)
    if (w.marks[i] == Mark::plain && (w.text[i] == '*' || w.text[i] == '?' || w.text[i] == '[')) return true;
  return false;
}

// Places a rule run may write outside the home folders: the descriptors' own names.
bool a_stream(const fs::path& p) { return p == "/dev/null" || p == "/dev/stdout" || p == "/dev/stderr"; }

// What `approval_opens` holds paths against, looked up once for all of them.
struct Closed {
  std::vector<fs::path> homes = homes_at_their_places();
  std::vector<fs::path> secrets = places_of(secret_paths());
  std::vector<fs::path> temporary = places_of(temporary_folders());
};

bool opens(const fs::path& p, const Closed& closed) {
  if (!p.is_absolute()) return false;
  const auto holds = [](const fs::path& q, const std::vector<fs::path>& list) {
    return std::any_of(list.begin(), list.end(), [&](const fs::path& f) { return within(f, q); });
  };
  std::size_t looked_at = 0;
  for (const fs::path& q : places_of(p)) {
    if (q == q.root_path() || touches(q, closed.secrets) || holds(q, closed.homes) || holds(q, closed.temporary))
      return false;
    for (const fs::path& h : closed.homes) {
      if (!within(q, h)) continue;
      if (lies_in_machinery(q.lexically_relative(h)) || holds_machinery(q, looked_at)) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<fs::path> approval_opens(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  if (paths.empty()) return out;
  const Closed closed;
  for (const fs::path& p : paths)
    if (opens(p, closed)) out.push_back(p);
  return out;
}

Reached add_reached(Resolution& r, const std::vector<fs::path>& unseen) {
  Reached out;
  out.all = not_named(r, unseen);
  out.added = add_paths(r, approval_opens(out.all));
  for (const fs::path& p : out.all)
    if (std::find(out.added.begin(), out.added.end(), p) == out.added.end()) out.hidden.push_back(p);
  return out;
}

bool open_to_rules(const fs::path& folder, const std::vector<fs::path>& named, std::string_view command,
                   std::string_view search_path, std::optional<JudgedView>* judged) {
  if (!manager_caches(command, "/").empty()) return false;
  const std::optional<allow::Reach> reach = allow::reach(command);
  if (!reach) return false;
  View v = view(folder, named, search_path);
  if (judged) *judged = JudgedView{folder, named, std::string(search_path), v};
  // A rule run is given the folders of the new paths it names, as before.
  for (const fs::path& f : v.folders_of_new) add_once(v.writable, f);
  const std::vector<fs::path> home_list = platform::home_folders();
  const std::vector<fs::path> homes = places_of(home_list);
  std::vector<fs::path> data;
  if (auto d = platform::data_home(); d && !d->empty()) {
    std::error_code ec;
    data = places_of(fs::absolute(*d, ec));
  }
  // No path of the home's machinery, as the command reads it or where it leads: the person's
  // programs read and run it later, outside any sandbox, and it holds their logins.
  for (const fs::path& n : named)
    for (const fs::path& at : places_of(n))
      if (in_machinery(at, homes, data)) return false;
  // The desktop folder is made before a run that names it, and opens to it then.
  std::error_code ec;
  if (!home_list.empty() && !fs::exists(home_list.front() / kDesktopFolder, ec))
    for (fs::path& d : places_of(home_list.front() / kDesktopFolder)) v.writable.push_back(std::move(d));
  const auto a_home = [&](const fs::path& p) { return std::find(homes.begin(), homes.end(), p) != homes.end(); };
  const bool each_open = std::all_of(named.begin(), named.end(), [&](const fs::path& n) {
    const std::vector<fs::path> at = places_of(n);
    // A home folder itself, named but not written, the run lists without its machinery.
    if (std::any_of(at.begin(), at.end(), a_home)) return true;
    const bool in_home = std::any_of(at.begin(), at.end(), [&](const fs::path& p) { return in_any(p, homes); });
    return !in_home || std::any_of(at.begin(), at.end(), [&](const fs::path& p) { return in_any(p, v.writable); });
  });
  if (!each_open) return false;
  // After a change of folder a relative word is read from a folder not looked at here: none may
  // spell a hidden entry or a launcher, nor match one by a wildcard.
  if (reach->changes_folder) {
    for (const Token& w : read_words(command).tokens) {
      if (w.op || w.text.starts_with('/') || w.text.starts_with('~') || w.text.starts_with('$')) continue;
      if (spells_machinery(w.text) || a_pattern(w)) return false;
    }
  }
  // What it writes lies in a home folder (as just judged), its own temporary folders or the folder it
  // works in: the rest of the machine a rule run sees read-only, and the data home hidden.
  const fs::path at_folder = real(folder).value_or(fold(folder));
  bool into_a_home = false;
  // The paths a word names, none when it cannot be known before the run: a relative word after a
  // change of folder, or one the reader cannot resolve.
  const auto paths_named = [&](const sandbox::Token& w) -> std::optional<std::vector<fs::path>> {
    const bool relative = !w.text.starts_with('/') && !w.text.starts_with('~') && !w.text.starts_with('$');
    if (relative && reach->changes_folder) return std::nullopt;
    return word_paths(w, folder);
  };
  for (const sandbox::Token& w : reach->written) {
    const auto paths = paths_named(w);
    if (!paths) return false;
    for (const fs::path& p : *paths) {
      if (a_stream(p)) continue;
      const std::vector<fs::path> at = places_of(p);
      const bool open_in_a_home = std::any_of(at.begin(), at.end(), [&](const fs::path& q) { return in_any(q, v.writable); });
      for (const fs::path& q : at) {
        const bool home = in_any(q, homes) && !in_any(q, data);
        if (home && !open_in_a_home) return false;
        into_a_home = into_a_home || home;
        if (!home && !in_any(q, temporary_folders()) && !within(q, at_folder)) return false;
      }
    }
  }
  // The names it copies into a home folder (a source's own name, or its whole path kept) are none
  // of the home's machinery.
  if (into_a_home && std::any_of(reach->copied.begin(), reach->copied.end(),
                                 [](const Token& c) { return spells_machinery(c.text); }))
    return false;
  // What it copies or searches through holds none of the home's machinery: in a home folder always,
  // elsewhere when it writes into one.
  std::size_t looked_at = 0;
  const bool folder_in_a_home = in_any(at_folder, homes) && !in_any(at_folder, data);
  if (reach->descends && reach->changes_folder) return false;
  if (reach->descends && folder_in_a_home && holds_machinery(at_folder, looked_at)) return false;
  for (const sandbox::Token& d : reach->descended) {
    const auto paths = paths_named(d);
    if (!paths) return false;
    for (const fs::path& p : *paths) {
      const std::vector<fs::path> at = places_of(p);
      const bool in_home = std::any_of(at.begin(), at.end(), [&](const fs::path& q) { return in_any(q, homes) && !in_any(q, data); });
      if ((in_home || into_a_home) && holds_machinery(p, looked_at)) return false;
    }
  }
  return true;
}

}  // namespace tolvet::sandbox
