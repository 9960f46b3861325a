#include "sandbox/changed.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

bool at_or_after(const timespec& t, const timespec& since) {
  return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

}  // namespace

std::vector<fs::path> changed_since(const std::vector<fs::path>& folders, timespec since) {
  std::vector<fs::path> out;
  std::size_t looked_at = 0;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && looked_at < kMostChangedLooked; it.increment(ec)) {
      ++looked_at;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      // A folder counts where an entry of it was made, removed or renamed; a file where it changed at all.
      const bool changed = S_ISDIR(st.st_mode) ? at_or_after(st.st_mtim, since) : at_or_after(st.st_ctim, since);
      if (changed && std::find(out.begin(), out.end(), it->path()) == out.end()) out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  // A folder stands for what was removed from it: one that holds a listed entry is told by that one.
  std::erase_if(out, [&](const fs::path& p) {
    return std::any_of(out.begin(), out.end(), [&](const fs::path& q) {
      const fs::path rel = q.lexically_relative(p);
      return q != p && !rel.empty() && *rel.begin() != "..";
    });
  });
  if (out.size() > kMostChangedListed) out.resize(kMostChangedListed);
  return out;
}

}  // namespace tolvet::sandbox
