#pragma once

#include <set>
#include <string>
#include <utility>

// Marking close-on-exec the sockets a library makes without the mark (libcurl's wake-up pair of a
// multi handle), so that no process this program starts inherits them.
namespace tolvet::http {

// The sockets this process holds now, each as its descriptor and its inode's name ("socket:[123]").
std::set<std::pair<int, std::string>> sockets_held();

// Marks close-on-exec every socket this process holds now that it did not hold in `before` and that
// lacks the mark. A socket another thread made meanwhile may be marked too, as every socket of this
// program should be.
void close_on_exec_since(const std::set<std::pair<int, std::string>>& before);

// Runs `make` (a call into a library that makes sockets) and marks what it made close-on-exec.
template <typename Make>
auto making_close_on_exec(Make&& make) {
  const auto before = sockets_held();
  auto made = std::forward<Make>(make)();
  close_on_exec_since(before);
  return made;
}

}  // namespace tolvet::http
