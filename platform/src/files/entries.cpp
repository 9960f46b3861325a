/*
 * Walks one folder using error codes, so a read error shortens the list instead of throwing, and
 * returns the paths the caller's predicate accepted.
 */
#include "files/entries.hpp"

#include <system_error>

namespace tolvet::platform {

namespace fs = std::filesystem;

std::vector<fs::path> entries(const fs::path& dir, const std::function<bool(const fs::directory_entry&)>& pick) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (pick(*it)) found.push_back(it->path());
  }
  return found;
}

}  // namespace tolvet::platform
