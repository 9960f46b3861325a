#include "sandbox/changed.hpp"

#include "sandbox/precheck.hpp"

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
      // The repository's own folder is read-only to a run: what changed there is the person's.
      if (it->path().filename() == ".git") it.disable_recursion_pending();
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      // A folder counts where an entry of it was made, removed or renamed; a file where it changed at all.
      const bool changed = S_ISDIR(st.st_mode) ? at_or_after(st.st_mtim, since) : at_or_after(st.st_ctim, since);
      if (changed) out.push_back(it->path());
    }
  }
  // Sorted part by part, a folder's entries follow it at once: a folder that holds a listed entry is
  // told by that one, as it stands for what was removed from it only.
  std::sort(out.begin(), out.end());
  std::vector<fs::path> kept;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size()) {
      if (within(out[i + 1], out[i])) continue;
    }
    kept.push_back(std::move(out[i]));
  }
  out = std::move(kept);
  if (out.size() > kMostChangedListed) out.resize(kMostChangedListed);
  return out;
}

}  // namespace tolvet::sandbox
