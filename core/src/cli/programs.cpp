/*
 * Builds what is needed to start a coding-agent program: where it lies, the search path it gets
 * and its environment. clean_env starts from an empty list, puts in the PATH that path_for
 * assembles and then copies a fixed set of variables plus the caller's extras. The process
 * environment is read anew on each call, so nothing is cached.
 */
#include "cli/programs.hpp"

#include "base/error.hpp"
#include "desktop/user_service.hpp"

#include <cstdlib>

namespace tolvet::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLastFolders[] = {"/opt/homebrew/bin", "/usr/local/bin"};

// The entries of PATH in order. Empty entries (which would mean the current folder) are left out.
std::vector<fs::path> path_entries() {
  std::vector<fs::path> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest(path);
  // The loop ends only after the entry has been taken, so the last one counts too: "/a::/b" gives
  // "/a" and "/b".
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) out.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::optional<fs::path> find_cli(std::string_view name, std::string_view env_var,
                                 const std::vector<fs::path>& home_dirs) {
  return platform::service::find_cli(name, env_var, home_dirs);
}

// An empty prefix has to be ruled out, since every text starts with it and the loop would never
// end. The result is a view into `model` and lives only as long as that text.
std::string_view model_after(std::string_view model, std::string_view prefix) {
  while (!prefix.empty() && model.starts_with(prefix)) model.remove_prefix(prefix.size());
  return model;
}

bool available() { return find_cli("claude", "TOLVET_CLAUDE", {".claude/local"}).has_value(); }

std::string path_for(const fs::path& program) {
  // The program's own folder comes first, so its neighbours win over programs of the same name
  // elsewhere. For "/x/bin/tool" and a PATH of "/usr/bin" the result is
  // "/x/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin". Repeated folders are kept.
  std::vector<fs::path> folders{program.parent_path()};
  for (auto& p : path_entries()) folders.push_back(std::move(p));
  for (const char* f : kLastFolders) folders.emplace_back(f);
  std::string joined;
  for (const auto& f : folders) {
    // A search path can't escape a colon, so such a folder would be read as two.
    if (f.native().find(':') != std::string::npos)
      throw Error("the folder " + f.native() + " can't be put on a search path because its name holds a \":\"");
    if (!joined.empty()) joined += ':';
    joined += f.native();
  }
  return joined;
}

Env clean_env(const fs::path& program, const std::vector<std::string>& extra) {
  Env env{{"PATH", path_for(program)}};
  // The first entry of a name stays, so "PATH" among the extras can't replace the one built above.
  // A variable set to empty text is copied, an unset one is left out.
  auto copy = [&](const std::string& name) {
    for (const auto& [k, v] : env)
      if (k == name) return;
    if (const char* v = std::getenv(name.c_str())) env.emplace_back(name, v);
  };
  for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE", "SHELL",
                           "__CF_USER_TEXT_ENCODING"})
    copy(name);
  for (const auto& name : extra) copy(name);
  return env;
}

}  // namespace tolvet::claude_code
