// The environment a command runs with, confined or not.
#include "sandbox/run.hpp"

#include "sandbox/person_shell.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/view.hpp"

#include "desktop/data_home.hpp"

#include <cstdlib>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The variables an unconfined command may see of the engine's own environment.
// No key agent's socket (SSH_AUTH_SOCK, GPG_AGENT_INFO) is among them.
constexpr const char* kPlain[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "LC_CTYPE",
                                  "LC_MESSAGES", "TZ", "TERM", "TMPDIR"};

}  // namespace

std::vector<std::pair<std::string, std::string>> confined_env(const fs::path& folder) {
  const PersonShell person = person_shell();
  // The person's search path first, in their order, then the system's folders it lacks.
  std::string search = person.search_path;
  const std::string_view system(kPath);
  for (std::size_t start = 0; start <= system.size();) {
    std::size_t end = system.find(':', start);
    if (end == std::string_view::npos) end = system.size();
    const std::string entry(system.substr(start, end - start));
    start = end + 1;
    if ((":" + search + ":").find(":" + entry + ":") == std::string::npos) search += (search.empty() ? "" : ":") + entry;
  }
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", search},
                                                          {"HOME", folder.native()},
                                                          {"TMPDIR", (folder / ".tmp").native()},
                                                          {"LANG", person.lang.empty() ? "en_US.UTF-8" : person.lang}};
  // Where the toolchains' trees are, which the defaults below the person's home no longer find
  // once HOME is the run's: as the shell sets them, where the run is given them; rustup's tree where
  // the shell leaves it to its default.
  const std::vector<fs::path> trees = person_toolchains();
  const std::vector<fs::path> homes = platform::home_folders();
  const auto given = [&](const fs::path& p) {
    std::error_code ec;
    const fs::path at = fs::weakly_canonical(p, ec);
    return ec ? false : in_any(at, trees) || !touches(at, homes);
  };
  bool rustup = false;
  for (const auto& [name, value] : person.toolchain_env) {
    if (!given(value)) continue;
    env.emplace_back(name, value);
    rustup = rustup || name == "RUSTUP_HOME";
  }
  if (!rustup)
    for (const fs::path& t : trees)
      if (t.filename() == ".rustup") {
        env.emplace_back("RUSTUP_HOME", t.native());
        break;
      }
  return env;
}

std::vector<std::pair<std::string, std::string>> plain_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : kPlain)
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  bool has_path = false;
  for (const auto& [k, v] : env) has_path = has_path || k == "PATH";
  if (!has_path) env.emplace_back("PATH", kPath);
  return env;
}

std::string search_path() {
  for (const auto& [k, v] : plain_env())
    if (k == "PATH") return v;
  return kPath;
}

}  // namespace tolvet::sandbox
