#include "sandbox/secrets.hpp"

#include "data_home.hpp"
#include "sandbox/precheck.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

// Adds to `sealed` the folder in which each missing part of the start path `rel` would be made,
// following links, so that it cannot be made.
void seal_the_way(const fs::path& home, const fs::path& rel, std::vector<fs::path>& sealed) {
  std::error_code ec;
  fs::path at = home;
  for (const auto& part : rel) {
    const fs::path next = at / part;
    const fs::file_status st = fs::symlink_status(next, ec);
    if (ec || !fs::exists(st)) {
      sealed.push_back(at);
      return;
    }
    if (fs::is_symlink(st)) {
      // The link stays as it is; the way on is where it points.
      sealed.push_back(at);
      fs::path target = fs::canonical(next, ec);
      if (ec) return;
      at = target;
      continue;
    }
    if (!fs::is_directory(st)) return;
    at = next;
  }
}

}  // namespace

std::vector<fs::path> agent_sockets() {
  std::vector<fs::path> out;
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

// The secret paths with `homes` as the user's home folders.
std::vector<fs::path> secret_paths_of(const std::vector<fs::path>& homes) {
  std::vector<fs::path> out;
  for (const fs::path& home : homes)
    for (std::string_view p : kSecretHomePaths) out.push_back(home / fs::path(p));
  if (auto d = data_home_folder()) out.push_back(*d);
  out.push_back(fs::path("/run/user") / std::to_string(::getuid()));
  for (auto& a : agent_sockets()) out.push_back(std::move(a));
  return out;
}

}  // namespace

std::vector<fs::path> secret_paths() { return secret_paths_of(platform::home_folders()); }

HomeShield home_shield() {
  const std::vector<fs::path> homes = platform::home_folders();
  // Made in `HOME`'s folder (the first) before it is sealed, as the desktop session would make it;
  // never at the root.
  if (!homes.empty()) {
    std::error_code made;
    if (fs::is_directory(homes.front(), made)) fs::create_directory(homes.front() / kDesktopFolder, made);
  }
  HomeShield s;
  s.hidden = secret_paths_of(homes);
  for (const fs::path& home : homes) {
    s.sealed.push_back(home);
    for (std::string_view p : kStartHomePaths) {
      const fs::path rel(p);
      s.read_only.push_back(home / rel);
      if (std::distance(rel.begin(), rel.end()) > 1) seal_the_way(home, rel, s.sealed);
    }
  }
  return s;
}

}  // namespace tolvet::sandbox
