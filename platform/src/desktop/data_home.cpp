/*
 * Finds the user's home folder and the program's data folder from the environment, with the user
 * database as the fallback. The environment is read anew on each call, so what settle_data_home
 * puts back there is what data_home reads afterwards. Only the database answer is remembered,
 * behind a lock that callers on different threads share.
 */
#include "desktop/data_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvet::platform {

namespace {

// The home folder the user database names for this account, read once for each account the
// process runs as: every run asks for it several times. One the database did not give is asked
// for again.
std::optional<std::filesystem::path> account_home() {
  static std::mutex lock;
  static std::optional<std::pair<uid_t, std::filesystem::path>> known;
  const uid_t uid = ::getuid();
  std::lock_guard g(lock);
  // The uid is compared as well, so a process that has changed its user gets a new lookup instead
  // of the former account's folder.
  if (known && known->first == uid) return known->second;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  known.emplace(uid, std::filesystem::path(found->pw_dir));
  return known->second;
}

}  // namespace

std::optional<std::filesystem::path> user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  return account_home();
}

std::vector<std::filesystem::path> home_folders() {
  std::vector<std::filesystem::path> out;
  for (auto h : {user_home(), account_home()}) {
    if (!h || !h->is_absolute()) continue;
    std::filesystem::path folder = h->lexically_normal();
    // "/home/ann/" has an empty filename, so its parent "/home/ann" is taken and compares equal to
    // the same folder written without the slash. "/" is its own parent and is dropped by the root
    // test.
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
    if (folder == folder.root_path()) continue;
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

void settle_data_home() {
  const char* t = std::getenv("TOLVET_HOME");
  if (!t || !*t || t[0] == '/') return;
  std::error_code ec;
  // With /srv as the current folder, "x/../data" becomes "/srv/data". If the current folder cannot
  // be read, the variable keeps its old value.
  const std::filesystem::path abs = std::filesystem::absolute(t, ec).lexically_normal();
  if (!ec) ::setenv("TOLVET_HOME", abs.c_str(), 1);
}

std::optional<std::filesystem::path> data_home() {
  if (const char* t = std::getenv("TOLVET_HOME")) return std::filesystem::path(t);
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && x[0] == '/')
    return std::filesystem::path(x) / "Tolvet";
  if (auto h = user_home()) return *h / ".local" / "share" / "Tolvet";
  return std::nullopt;
}

}  // namespace tolvet::platform
