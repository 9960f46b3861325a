#include "net/close_on_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace tolvet::http {

std::set<std::pair<int, std::string>> sockets_held() {
  std::set<std::pair<int, std::string>> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[64];
    const ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) continue;
    std::string link(target, static_cast<std::size_t>(n));
    if (link.starts_with("socket:")) out.emplace(fd, std::move(link));
  }
  ::closedir(dir);
  return out;
}

void close_on_exec_since(const std::set<std::pair<int, std::string>>& before) {
  for (const auto& held : sockets_held()) {
    if (before.count(held)) continue;
    const int flags = ::fcntl(held.first, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(held.first, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace tolvet::http
