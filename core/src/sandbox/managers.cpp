/*
 * Works out from a shell command's text what the package managers in it would touch, and points a
 * run's own caches at /tmp. The words come from `read_words`, and the small helpers find the
 * manager, its verb and its arguments; nothing is run, and only the project folder's own files are
 * looked at. `install_card` ties this together: it gathers the lines about scripts first, then
 * uses them to decide whether the folders from `manager_caches` are mentioned. `user_installs` and
 * `caches_in_run` stand apart from the card, the latter changing the caller's environment list in
 * place.
 */
#include "sandbox/managers.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/words.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// The words of a command as the shell splits them (`read_words`, which the rules and the petition
// read through too), operators left out.
std::vector<std::string> words_of(std::string_view command) {
  std::vector<std::string> out;
  // The loop keeps the temporary's token list alive, so the texts can be moved out instead of
  // copied.
  for (Token& t : read_words(command).tokens)
    if (!t.op) out.push_back(std::move(t.text));
  return out;
}

// The program a word names: its last path component, a version's digits after "pip" dropped.
std::string program_of(const std::string& word) {
  std::string name = fs::path(word).filename().native();
  // "/usr/bin/pip3.11" gives "pip", and so does a plain "pip", where nothing is left to search;
  // "pipx" keeps its name.
  if (name.starts_with("pip") && name.find_first_not_of("0123456789.", 3) == std::string::npos) return "pip";
  return name;
}

bool has(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Arguments are mapped as well as programs, so a manager is found behind another program: `sudo
// npm ci` holds "npm" second.
std::vector<std::string> programs_of_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) out.push_back(program_of(w));
  return out;
}

std::vector<std::string> programs_of(std::string_view command) { return programs_of_words(words_of(command)); }

// The words after the first `program` of `words` names.
std::vector<std::string> after_program(const std::vector<std::string>& words, std::string_view program) {
  // Matching by `program_of` lets `python -m pip3 install x` give "install" and "x". The result is
  // empty both when the program is missing and when it is the last word.
  auto at = std::find_if(words.begin(), words.end(), [&](const std::string& w) { return program_of(w) == program; });
  if (at == words.end()) return {};
  return {std::next(at), words.end()};
}

// The simple commands of a command, each as its words (redirections' targets among them).
std::vector<std::vector<std::string>> simple_commands(std::string_view command) {
  // Starts with one empty list so that `back()` is valid. An operator opens a new list only after
  // words, so `a && b` gives two, while a trailing operator or an empty command leaves an empty
  // list at the end, which callers must accept.
  std::vector<std::vector<std::string>> out(1);
  for (Token& t : read_words(command).tokens) {
    if (!t.op) out.back().push_back(std::move(t.text));
    else if (!out.back().empty()) out.emplace_back();
  }
  return out;
}

// An install by npm, yarn or pnpm, and whether it names packages of its own to install.
struct NodeInstall {
  // Stays false for a bare `yarn` and for an install followed by options alone; the card lists the
  // project's own scripts only then.
  bool packages_named = false;
};

std::optional<NodeInstall> node_install(std::string_view command) {
  for (const std::vector<std::string>& words : simple_commands(command)) {
    // Passes over this simple command alone: in `npm ci --ignore-scripts && npm install` the
    // second one still counts.
    if (has(words, "--ignore-scripts")) continue;
    for (auto at = words.begin(); at != words.end(); ++at) {
      const std::string manager = program_of(*at);
      if (manager != "npm" && manager != "pnpm" && manager != "yarn") continue;
      // `yarn` alone installs; otherwise the verb is the first word after the program not an option.
      const auto verb = std::find_if(std::next(at), words.end(), [](const std::string& w) { return !w.starts_with('-'); });
      const bool installs =
          verb == words.end() ? manager == "yarn" : (*verb == "install" || *verb == "i" || *verb == "ci" || *verb == "add");
      // The first manager word settles its simple command. Without the break, `npm view yarn`
      // would go on to the word "yarn" and take it for a bare install.
      if (!installs) break;
      NodeInstall out;
      if (verb != words.end())
        out.packages_named = std::any_of(std::next(verb), words.end(), [](const std::string& w) { return !w.starts_with('-'); });
      return out;
    }
  }
  return std::nullopt;
}

// The project's lifecycle scripts an install runs, in the order it runs them, each as "name: what".
std::vector<std::string> lifecycle_scripts(const fs::path& folder) {
  std::ifstream in(folder / "package.json");
  if (!in) return {};
  // With exceptions off, broken JSON gives a discarded value, which is no object, so the check
  // below returns no scripts.
  const Json package = Json::parse(in, nullptr, false);
  if (!package.is_object() || !package.contains("scripts") || !package["scripts"].is_object()) return {};
  std::vector<std::string> out;
  // This list sets the order of the result, whatever order the file has; a script whose value is
  // not a string is skipped.
  for (const char* name : {"preinstall", "install", "postinstall", "preprepare", "prepare", "postprepare"}) {
    const auto at = package["scripts"].find(name);
    if (at != package["scripts"].end() && at->is_string()) out.push_back(std::string(name) + ": " + at->get<std::string>());
  }
  return out;
}

// Whether a pip install names the folder itself (`pip install .`, `-e .`, the folder's path).
bool installs_folder(const std::vector<std::string>& words, const fs::path& folder) {
  const std::vector<std::string> rest = after_program(words, "pip");
  if (!has(rest, "install")) return false;
  return std::any_of(rest.begin(), rest.end(), [&](const std::string& w) {
    if (w.starts_with('-') || w == "install") return false;
    std::error_code ec;
    const fs::path p = fs::path(w).is_absolute() ? fs::path(w) : folder / w;
    // Compares the folders themselves, not their spelling, so a link to the folder matches too. A
    // package name such as "requests" usually names no file here: the error goes to `ec` and the
    // answer is false.
    return fs::equivalent(p, folder, ec);
  });
}

std::string as_home(const fs::path& p, const fs::path& home) {
  // With home /home/a, /home/a/.npm becomes "~/.npm"; a path outside starts with ".." and is given
  // in full.
  const fs::path rel = p.lexically_relative(home);
  if (!rel.empty() && *rel.begin() != "..") return "~/" + rel.native();
  return p.native();
}

}  // namespace

std::vector<std::string> install_card(std::string_view command, const fs::path& folder, const fs::path& home) {
  const std::vector<std::string> words = words_of(command);
  std::vector<std::string> out;
  const auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : std::string(sep)) + p;
    return s;
  };
  if (const std::optional<NodeInstall> node = node_install(command)) {
    // Empty unless the project has scripts to list. With one, the line reads "runs the project's
    // scripts (postinstall: node post.js) and runs the install scripts of the packages it
    // installs".
    std::string line;
    if (!node->packages_named)
      if (const std::vector<std::string> scripts = lifecycle_scripts(folder); !scripts.empty())
        line = "runs the project's scripts (" + join(scripts, "; ") + ") and";
    out.push_back((line.empty() ? "runs" : line + " runs") + " the install scripts of the packages it installs");
  }
  if (installs_folder(words, folder)) {
    // At most one of the two lines is added, setup.py going first; a lookup that fails counts as
    // no file.
    std::error_code ec;
    if (fs::exists(folder / "setup.py", ec)) out.push_back("runs the project's setup.py to build it");
    else if (fs::exists(folder / "pyproject.toml", ec)) out.push_back("runs the project's build backend (pyproject.toml) to build it");
  }
  // The caches are said of what fetches packages into them: an install, and cargo's building.
  const auto cargo_fetches = [](const std::vector<std::string>& c) {
    const std::vector<std::string> rest = after_program(c, "cargo");
    const auto verb = std::find_if(rest.begin(), rest.end(), [](const std::string& w) { return !w.starts_with('-'); });
    return verb != rest.end() &&
           has({"build", "check", "test", "run", "fetch", "install", "update", "add", "bench", "doc"}, *verb);
  };
  // The cargo verb is sought within one simple command: over the flat words, `cargo --version &&
  // test -f x` would make "test" cargo's verb.
  const std::vector<std::vector<std::string>> commands = simple_commands(command);
  // pip needs a test of its own, since `pip install requests` adds no line above.
  const bool fetches = !out.empty() || has(after_program(words, "pip"), "install") ||
                       std::any_of(commands.begin(), commands.end(), cargo_fetches);
  // Can stay empty even when something is fetched: `manager_caches` has no folder for yarn or
  // pnpm, and the logs are left out as nothing installs from them.
  std::vector<std::string> caches;
  if (fetches)
    for (const fs::path& c : manager_caches(command, home))
    if (c.filename() != "_logs") caches.push_back(as_home(c, home));
  if (!caches.empty())
    out.push_back("writes your package cache " + join(caches, " and ") + ", which your other projects install from too");
  return out;
}

// Builds the paths without looking at the disk, so a folder may not exist yet. A command with
// several managers gets the folders of each.
std::vector<fs::path> manager_caches(std::string_view command, const fs::path& home) {
  const std::vector<std::string> programs = programs_of(command);
  std::vector<fs::path> out;
  if (has(programs, "npm")) {
    out.push_back(home / ".npm" / "_cacache");
    out.push_back(home / ".npm" / "_logs");
  }
  if (has(programs, "pip")) out.push_back(home / ".cache" / "pip");
  if (has(programs, "cargo")) {
    out.push_back(home / ".cargo" / "registry");
    out.push_back(home / ".cargo" / "git");
  }
  return out;
}

std::vector<std::string> user_installs(std::string_view command, std::string_view search_path) {
  const std::vector<std::string> words = words_of(command);
  const std::vector<std::string> programs = programs_of(command);
  std::vector<std::string> out;
  if (has(programs, "pip") && has(words, "install") && has(words, "--user")) {
    out.push_back("~/.local/lib");
    out.push_back("~/.local/bin");
    const std::vector<fs::path> homes = platform::home_folders();
    // `<=` lets the empty entry after a trailing colon be read; `start` then passes the size and
    // the loop ends. An empty search path takes one turn and matches nothing.
    for (std::size_t start = 0; start <= search_path.size();) {
      std::size_t end = search_path.find(':', start);
      if (end == std::string_view::npos) end = search_path.size();
      const fs::path dir = fold(fs::path(search_path.substr(start, end - start)));
      start = end + 1;
      if (dir.filename() != "shims" || dir.parent_path().filename() != ".pyenv") continue;
      // "~/..." in `HOME`'s folder, in full in the other home folder.
      auto home = std::find_if(homes.begin(), homes.end(), [&](const fs::path& h) { return within(dir, fold(h)); });
      // Shims outside the home folders are passed over, and the search goes on; the first that
      // lies in one ends it.
      if (home == homes.end()) continue;
      out.push_back(home == homes.begin() ? "~/" + dir.lexically_relative(fold(*home)).native() : dir.native());
      break;
    }
  }
  // Unlike pip, cargo needs no `--user` here.
  if (has(programs, "cargo") && has(words, "install")) out.push_back("~/.cargo");
  return out;
}

void caches_in_run(std::vector<std::pair<std::string, std::string>>& env, const fs::path& folder) {
  constexpr std::pair<std::string_view, std::string_view> kCaches[] = {
      {"npm_config_cache", "/tmp/.npm"},
      {"PIP_CACHE_DIR", "/tmp/.cache/pip"},
      {"CARGO_HOME", "/tmp/.cargo"},
      {"XDG_CACHE_HOME", "/tmp/.cache"},
  };
  // HOME is compared as text, so only the folder's exact spelling is moved.
  for (auto& [k, v] : env)
    if (k == "HOME" && v == folder.native()) v = "/tmp";
  // A value already set is replaced, so calling this twice adds nothing more. Appending may move
  // the list's elements, so it must not happen in a loop over `env`.
  for (const auto& [name, value] : kCaches) {
    const auto at = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (at != env.end()) at->second = value;
    else env.emplace_back(name, value);
  }
}

}  // namespace tolvet::sandbox
