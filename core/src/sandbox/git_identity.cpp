#include "sandbox/git_identity.hpp"

#include "sandbox/run.hpp"

#include "base/clock.hpp"
#include "files/stamp.hpp"
#include "desktop/data_home.hpp"
#include "confine/sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tolvet::sandbox {

using platform::FileStamp;
using platform::settled;
using platform::stamp_of;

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

// The next piece of a listing ended by a zero byte, from `start` on.
std::string_view next_piece(std::string_view listing, std::size_t& start) {
  std::size_t end = listing.find('\0', start);
  if (end == std::string_view::npos) end = listing.size();
  const std::string_view piece = listing.substr(start, end - start);
  start = end + 1;
  return piece;
}

// Takes one entry ("key\nvalue") into the identity being read: the last value of a key is the one
// git takes.
void take_entry(std::string_view entry, std::optional<std::string>& name, std::optional<std::string>& email) {
  const std::size_t nl = entry.find('\n');
  if (nl == std::string_view::npos) return;  // a key without a value
  const std::string_view key = entry.substr(0, nl), value = entry.substr(nl + 1);
  if (key == "user.name") name = std::string(value);
  if (key == "user.email") email = std::string(value);
}

// One that is not plain takes nothing.
GitIdentity identity_of(std::optional<std::string> name, std::optional<std::string> email) {
  GitIdentity out;
  if (name && plain(*name)) out.name = std::move(name);
  if (email && plain(*email)) out.email = std::move(email);
  return out;
}

// Whether a key names an included file: include.path, or includeif.<condition>.path.
bool an_include(std::string_view key) {
  return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

// The global configuration files git reads, whether there or not: the XDG one, then ~/.gitconfig.
std::vector<std::filesystem::path> global_files(const std::filesystem::path& home, const char* xdg) {
  const std::filesystem::path config = xdg && xdg[0] == '/' ? std::filesystem::path(xdg) : home / ".config";
  return {config / "git" / "config", home / ".gitconfig"};
}

// Reads the person's global configuration through `git`, the files it came from included; none when
// git gave no answer this time (it could not start, was slow or was ended by a signal).
std::optional<GitConfigRead> read_through_git(const std::filesystem::path& git, const std::filesystem::path& home,
                                              const std::string& search, const char* xdg) {
  platform::SandboxRun r;
  r.confinement = platform::Confinement::none;
  // Includes are followed only when asked for where one file is read; the include paths and the
  // origins say which files were read.
  r.argv = {git.native(), "config", "--global", "--includes", "--show-origin", "-z", "--get-regexp",
            "^(user\\.(name|email)|include\\.path|includeif\\..*\\.path)$"};
  r.folder = "/";
  r.env = {{"PATH", search}, {"HOME", home.native()}};
  if (xdg) r.env.emplace_back("XDG_CONFIG_HOME", xdg);
  r.deadline = std::chrono::seconds(5);
  r.max_output = 64 * 1024;
  try {
    const platform::SandboxResult res = platform::run_sandboxed(r);
    if (res.code < 0) return std::nullopt;
    // Nothing set (1), a configuration git cannot read, or one too long to take: no identity.
    if (res.code != 0 || res.out_dropped != 0) return GitConfigRead{};
    return read_git_origins(res.out, home);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The last reading and what it was read with.
struct KnownIdentity {
  std::filesystem::path home, git;
  std::optional<std::string> xdg;
  GitIdentity identity;
  std::vector<std::pair<std::filesystem::path, FileStamp>> stamps;
};

struct Known {
  std::mutex mu;
  std::optional<KnownIdentity> last;  // guarded by `mu`
  std::atomic<std::uint64_t> readings{0};
};

// Never destroyed: a run may still ask while the program ends.
Known& known() {
  static Known* k = new Known();
  return *k;
}

}  // namespace

GitIdentity read_git_identity(std::string_view listing) {
  std::optional<std::string> name, email;
  for (std::size_t start = 0; start < listing.size();) take_entry(next_piece(listing, start), name, email);
  return identity_of(std::move(name), std::move(email));
}

GitConfigRead read_git_origins(std::string_view listing, const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  GitConfigRead out;
  std::optional<std::string> name, email;
  const auto add_file = [&](fs::path p) {
    p = p.lexically_normal();
    if (std::find(out.files.begin(), out.files.end(), p) == out.files.end()) out.files.push_back(std::move(p));
  };
  for (std::size_t start = 0; start < listing.size();) {
    const std::string_view origin = next_piece(listing, start);
    if (start > listing.size()) break;  // an origin without its entry
    const std::string_view entry = next_piece(listing, start);
    take_entry(entry, name, email);
    // Only files can be looked at again; another origin (the command line) names none.
    constexpr std::string_view kFile = "file:";
    if (!origin.starts_with(kFile)) continue;
    const fs::path from(origin.substr(kFile.size()));
    if (!from.is_absolute()) continue;
    add_file(from);
    const std::size_t nl = entry.find('\n');
    if (nl == std::string_view::npos || !an_include(entry.substr(0, nl))) continue;
    const std::string_view included = entry.substr(nl + 1);
    if (included.empty()) continue;
    if (included.starts_with("~/")) add_file(home / fs::path(included.substr(2)));
    else if (included.starts_with('/')) add_file(fs::path(included));
    else if (!included.starts_with('~')) add_file(from.parent_path() / fs::path(included));
  }
  out.identity = identity_of(std::move(name), std::move(email));
  return out;
}

GitIdentity git_identity() {
  const std::optional<std::filesystem::path> home = platform::user_home();
  const std::string search = search_path();
  const std::optional<std::filesystem::path> git = find_git(search);
  if (!home || !git) return {};
  const std::optional<GitConfigRead> read = read_through_git(*git, *home, search, std::getenv("XDG_CONFIG_HOME"));
  return read ? read->identity : GitIdentity{};
}

GitIdentity known_git_identity() {
  const std::optional<std::filesystem::path> home = platform::user_home();
  const std::string search = search_path();
  const std::optional<std::filesystem::path> git = find_git(search);
  if (!home || !git) return {};
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> xdg_value = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  Known& k = known();
  std::lock_guard lock(k.mu);
  if (k.last && k.last->home == *home && k.last->git == *git && k.last->xdg == xdg_value &&
      std::all_of(k.last->stamps.begin(), k.last->stamps.end(),
                  [](const auto& s) { return stamp_of(s.first) == s.second; }))
    return k.last->identity;
  k.last.reset();
  // Anything changed from a moment before the reading on is read again next time.
  const clock::Time started = clock::now();
  ++k.readings;
  std::optional<GitConfigRead> read = read_through_git(*git, *home, search, xdg);
  if (!read) return {};
  std::vector<std::filesystem::path> files = global_files(*home, xdg);
  for (std::filesystem::path& f : read->files)
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(std::move(f));
  KnownIdentity now{*home, *git, xdg_value, read->identity, {}};
  bool trusted = true;
  for (std::filesystem::path& f : files) {
    const FileStamp s = stamp_of(f);
    trusted = trusted && settled(s, started);
    now.stamps.emplace_back(std::move(f), s);
  }
  if (trusted) k.last = std::move(now);
  return read->identity;
}

std::uint64_t git_identity_readings() { return known().readings.load(); }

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
