#include "sandbox/secrets.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/socket_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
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

// Whether one of `named` is or lies in the desktop folder of `HOME`'s folder, as given or real.
bool names_the_desktop(const std::vector<fs::path>& named) {
  const std::vector<fs::path> homes = platform::home_folders();
  if (homes.empty()) return false;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(homes.front(), ec);
  return std::any_of(named.begin(), named.end(), [&](const fs::path& n) {
    return within(fold(n), fold(homes.front() / kDesktopFolder)) || (!ec && within(fold(n), real / kDesktopFolder));
  });
}

}  // namespace tolvet::sandbox
