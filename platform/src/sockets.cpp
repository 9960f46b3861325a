/*
 * Walks a folder for sockets and stops at the first one. An error that ends the walk, or a 2001st
 * entry, also answers true, so a folder gets false only when the walk ran to its end.
 */
#include "sockets.hpp"

#include <cstddef>
#include <system_error>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// Entries of a folder looked through for sockets.
constexpr std::size_t kMostLookedAt = 2000;

}  // namespace

bool holds_a_socket(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || fs::is_socket(st)) return true;
  if (!fs::is_directory(st)) return false;
  std::size_t looked_at = 0;
  for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (++looked_at > kMostLookedAt) return true;
    if (it->is_socket(ec)) return true;
  }
  return static_cast<bool>(ec);
}

}  // namespace tolvet::platform
