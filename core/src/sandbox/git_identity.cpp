#include "sandbox/git_identity.hpp"

#include "sandbox/run.hpp"

#include "data_home.hpp"
#include "sandbox.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tolvet::sandbox {

namespace {

constexpr std::size_t kLongest = 256;

bool plain(std::string_view v) {
  if (v.empty() || v.size() > kLongest) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The git program the search path finds, if any.
std::optional<std::filesystem::path> find_git(std::string_view search) {
  for (std::size_t start = 0; start <= search.size();) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::filesystem::path dir(search.substr(start, end - start));
    start = end + 1;
    if (!dir.is_absolute()) continue;
    const std::filesystem::path git = dir / "git";
    if (::access(git.c_str(), X_OK) == 0) return git;
  }
  return std::nullopt;
}

}  // namespace

GitIdentity read_git_identity(std::string_view listing) {
  GitIdentity out;
  std::optional<std::string> name, email;
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view entry = listing.substr(start, end - start);
    start = end + 1;
    const std::size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) continue;  // a key without a value
    const std::string_view key = entry.substr(0, nl), value = entry.substr(nl + 1);
    // The last value of a key is the one git takes; one that is not plain takes nothing.
    if (key == "user.name") name = std::string(value);
    if (key == "user.email") email = std::string(value);
  }
  if (name && plain(*name)) out.name = std::move(name);
  if (email && plain(*email)) out.email = std::move(email);
  return out;
}

GitIdentity git_identity() {
  const std::optional<std::filesystem::path> home = platform::user_home();
  const std::string search = search_path();
  const std::optional<std::filesystem::path> git = find_git(search);
  if (!home || !git) return {};
  platform::SandboxRun r;
  r.confinement = platform::Confinement::none;
  // Includes are followed only when asked for where one file is read.
  r.argv = {git->native(), "config", "--global", "--includes", "-z", "--get-regexp", "^user\\.(name|email)$"};
  r.folder = "/";
  r.env = {{"PATH", search}, {"HOME", home->native()}};
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) r.env.emplace_back("XDG_CONFIG_HOME", xdg);
  r.deadline = std::chrono::seconds(5);
  r.max_output = 64 * 1024;
  try {
    const platform::SandboxResult res = platform::run_sandboxed(r);
    if (res.code != 0 || res.out_dropped != 0) return {};
    return read_git_identity(res.out);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::pair<std::string, std::string>> git_identity_env(const GitIdentity& identity) {
  std::vector<std::pair<std::string, std::string>> env;
  if (identity.name) {
    env.emplace_back("GIT_AUTHOR_NAME", *identity.name);
    env.emplace_back("GIT_COMMITTER_NAME", *identity.name);
  }
  if (identity.email) {
    env.emplace_back("GIT_AUTHOR_EMAIL", *identity.email);
    env.emplace_back("GIT_COMMITTER_EMAIL", *identity.email);
  }
  return env;
}

}  // namespace tolvet::sandbox
