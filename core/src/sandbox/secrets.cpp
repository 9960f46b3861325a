#include "sandbox/secrets.hpp"

#include "base/clock.hpp"
#include "base/stamp.hpp"
#include "data_home.hpp"
#include "sandbox/precheck.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// The data home as an absolute path; a relative one is taken from the current folder.
std::optional<fs::path> data_home_folder() {
  auto d = platform::data_home();
  if (!d) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(*d, ec);
  if (ec) return std::nullopt;
  return fold(abs);
}

}  // namespace

namespace {

// Folders below the home folder looked through for key agents' sockets, and entries looked at.
constexpr int kSocketDepth = 3;
constexpr std::size_t kMostSocketEntries = 4000;

bool agent_like(const std::string& name) {
  std::string low = name;
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low.find("agent") != std::string::npos;
}

// Whether `rel`, a path below a home folder, is one of its secret paths, hidden whole wherever a
// run is given anything of the home: a socket in it is out of reach already.
bool a_secret_of_the_home(const fs::path& rel) {
  return std::any_of(kSecretHomePaths.begin(), kSecretHomePaths.end(),
                     [&](std::string_view s) { return rel == fs::path(s); });
}

// One home folder's search for key agents' sockets: what it found, and every folder it listed with
// its stamp as it was before the listing (an entry made, removed or renamed there changes it).
struct HomeSearch {
  std::vector<fs::path> sockets;
  std::vector<std::pair<fs::path, FileStamp>> listed;
};

// The key agents' sockets in the hidden folders of `home` but its secret ones, breadth first, never
// through a link.
HomeSearch search_home(const fs::path& home) {
  HomeSearch out;
  std::vector<fs::path> level;
  std::error_code ec;
  out.listed.emplace_back(home, stamp_of(home));
  for (fs::directory_iterator it(home, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().native().starts_with('.')) level.push_back(it->path());
  std::size_t looked_at = 0;
  for (int depth = 0; depth <= kSocketDepth && !level.empty() && looked_at < kMostSocketEntries; ++depth) {
    std::vector<fs::path> next;
    for (const fs::path& p : level) {
      if (++looked_at > kMostSocketEntries) break;
      const fs::file_status st = fs::symlink_status(p, ec);
      if (ec) continue;
      if (fs::is_socket(st)) {
        if (agent_like(p.filename().native())) out.sockets.push_back(p);
        continue;
      }
      if (!fs::is_directory(st) || depth == kSocketDepth) continue;
      if (a_secret_of_the_home(p.lexically_relative(home))) continue;
      out.listed.emplace_back(p, stamp_of(p, false));
      // Listed only up to the bound, so one crowded folder (a cache) is not read whole.
      for (fs::directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end && looked_at + next.size() < kMostSocketEntries; it.increment(ec))
        next.push_back(it->path());
      ec.clear();
    }
    level = std::move(next);
  }
  return out;
}

// The last search of each home folder, kept while every folder it listed has the stamp it had.
struct Searches {
  std::mutex mu;
  std::map<fs::path, HomeSearch> of;       // guarded by `mu`
  std::map<fs::path, std::uint64_t> made;  // guarded by `mu`
};

// Never destroyed: a run may still ask while the program ends.
Searches& searches() {
  static Searches* s = new Searches();
  return *s;
}

// The sockets of `home`, from its last search while nothing it listed changed.
std::vector<fs::path> home_agent_sockets(const fs::path& home) {
  Searches& all = searches();
  std::lock_guard lock(all.mu);
  const auto at = all.of.find(home);
  if (at != all.of.end() && std::all_of(at->second.listed.begin(), at->second.listed.end(), [&](const auto& l) {
        return stamp_of(l.first, l.first != home) == l.second;
      }))
    return at->second.sockets;
  if (at != all.of.end()) all.of.erase(at);
  // A folder changed from a moment before the search on is searched again next time.
  const clock::Time started = clock::now();
  ++all.made[home];
  HomeSearch found = search_home(home);
  std::vector<fs::path> sockets = found.sockets;
  if (std::all_of(found.listed.begin(), found.listed.end(), [&](const auto& l) { return settled(l.second, started); }))
    all.of.emplace(home, std::move(found));
  return sockets;
}

}  // namespace

std::vector<fs::path> agent_sockets(Homes homes) {
  std::vector<fs::path> out;
  if (homes == Homes::looked_through)
    for (const fs::path& home : platform::home_folders())
      for (fs::path& s : home_agent_sockets(home)) out.push_back(std::move(s));
  if (const char* s = std::getenv("SSH_AUTH_SOCK"); s && s[0] == '/') out.emplace_back(s);
  if (const char* g = std::getenv("GPG_AGENT_INFO"); g && g[0] == '/') {
    std::string info(g);
    out.emplace_back(info.substr(0, info.find(':')));
  }
  std::error_code ec;
  for (fs::directory_iterator it("/tmp", fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->path().filename().native().starts_with("ssh-")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      out.push_back(it->path());
  }
  return out;
}

std::uint64_t agent_socket_searches(const fs::path& home) {
  Searches& all = searches();
  std::lock_guard lock(all.mu);
  const auto at = all.made.find(home);
  return at == all.made.end() ? 0 : at->second;
}

namespace {

// The secret paths with `homes` as the user's home folders, looked through as `how` says.
std::vector<fs::path> secret_paths_of(const std::vector<fs::path>& homes, Homes how) {
  std::vector<fs::path> out;
  for (const fs::path& home : homes)
    for (std::string_view p : kSecretHomePaths) out.push_back(home / fs::path(p));
  if (auto d = data_home_folder()) out.push_back(*d);
  out.push_back(fs::path("/run/user") / std::to_string(::getuid()));
  for (auto& a : agent_sockets(how)) out.push_back(std::move(a));
  for (std::string_view p : kSecretSystemPaths) out.emplace_back(p);
  // The host keys are looked for on every call, never kept: an approved command that installs an
  // SSH server makes keys under names that were not there before, and every run after it must find
  // them hidden. One small folder read costs little beside the run it is read for.
  std::error_code ec;
  for (fs::directory_iterator it("/etc/ssh", fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with("ssh_host_") && !name.ends_with(".pub")) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::vector<fs::path> secret_paths(Homes homes) { return secret_paths_of(platform::home_folders(), homes); }

bool make_desktop_folder() {
  const std::vector<fs::path> homes = platform::home_folders();
  if (homes.empty()) return false;
  std::error_code ec;
  return fs::is_directory(homes.front(), ec) && fs::create_directory(homes.front() / kDesktopFolder, ec);
}

}  // namespace tolvet::sandbox
