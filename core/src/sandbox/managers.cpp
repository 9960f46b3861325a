#include "sandbox/managers.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/words.hpp"

#include <algorithm>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// The words of a command as the shell splits them (`read_words`, which the rules and the petition
// read through too), operators left out.
std::vector<std::string> words_of(std::string_view command) {
  std::vector<std::string> out;
  for (Token& t : read_words(command).tokens)
    if (!t.op) out.push_back(std::move(t.text));
  return out;
}

// The program a word names: its last path component, a version's digits after "pip" dropped.
std::string program_of(const std::string& word) {
  std::string name = fs::path(word).filename().native();
  if (name.starts_with("pip") && name.find_first_not_of("0123456789.", 3) == std::string::npos) return "pip";
  return name;
}

bool has(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::vector<std::string> programs_of(std::string_view command) {
  std::vector<std::string> out;
  for (const std::string& w : words_of(command)) out.push_back(program_of(w));
  return out;
}

}  // namespace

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
    for (std::size_t start = 0; start <= search_path.size();) {
      std::size_t end = search_path.find(':', start);
      if (end == std::string_view::npos) end = search_path.size();
      const fs::path dir = fold(fs::path(search_path.substr(start, end - start)));
      start = end + 1;
      if (dir.filename() != "shims" || dir.parent_path().filename() != ".pyenv") continue;
      // "~/..." in `HOME`'s folder, in full in the other home folder.
      auto home = std::find_if(homes.begin(), homes.end(), [&](const fs::path& h) { return within(dir, fold(h)); });
      if (home == homes.end()) continue;
      out.push_back(home == homes.begin() ? "~/" + dir.lexically_relative(fold(*home)).native() : dir.native());
      break;
    }
  }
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
  for (auto& [k, v] : env)
    if (k == "HOME" && v == folder.native()) v = "/tmp";
  for (const auto& [name, value] : kCaches) {
    const auto at = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (at != env.end()) at->second = value;
    else env.emplace_back(name, value);
  }
}

}  // namespace tolvet::sandbox
