// The mount points of served folders, made and kept for the next folder served.
#include "served/mount_points.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tolvet::platform::serving {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> served_count{0};

// The mount points this program made and served from, each left empty and unmounted when its file
// system ended: the next folder served under the same folder takes one rather than making its own.
// Removing a folder that was a mount point waits for the kernel to let the mount's copies in the
// ended runs' namespaces go, which a run should not wait for; what is left at the end goes then, or
// at the next start (`clear_served`).
struct Spares {
  // Kept at most: enough for the runs that serve folders at once; one past it is removed.
  static constexpr std::size_t kMost = 8;
  std::mutex lock;
  std::vector<fs::path> points;
  bool dropped = false;  // at the program's end: a point given back after is removed
  // Removes every point kept, at the program's end.
  void drop() {
    std::lock_guard g(lock);
    for (const fs::path& p : points) ::rmdir(p.c_str());
    points.clear();
    dropped = true;
  }
};

Spares& spares() {
  static Spares* s = new Spares;  // used by the endings until the program's very end
  return *s;
}

// Whether `point` is a folder of `under` itself, nothing mounted on it.
bool plain_folder_of(const fs::path& point, const fs::path& under) {
  struct stat at {}, in {};
  return ::lstat(point.c_str(), &at) == 0 && S_ISDIR(at.st_mode) && ::lstat(under.c_str(), &in) == 0 &&
         at.st_dev == in.st_dev;
}

}  // namespace

// A mount point in `under`: a spare one where there is one, else one made now.
fs::path mount_point_in(const fs::path& under) {
  Spares& s = spares();
  {
    std::lock_guard g(s.lock);
    for (auto it = s.points.begin(); it != s.points.end();) {
      if (it->parent_path() != under) {
        ++it;
        continue;
      }
      fs::path p = std::move(*it);
      it = s.points.erase(it);
      if (plain_folder_of(p, under)) return p;
      // Something is mounted on it again (or it went): it is not kept.
      ::rmdir(p.c_str());
    }
  }
  std::error_code ec;
  fs::create_directories(under, ec);
  ::chmod(under.c_str(), 0700);
  fs::path p = under / (std::to_string(::getpid()) + "-" + std::to_string(served_count.fetch_add(1)) + "-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  if (!fs::create_directory(p, ec))
    throw std::runtime_error("cannot make the mount point " + p.native() + ": " + ec.message());
  return p;
}

// Gives `point` back for the next folder served where nothing is mounted on it any more; removes it
// otherwise.
void give_back(const fs::path& point) {
  if (plain_folder_of(point, point.parent_path())) {
    Spares& s = spares();
    std::lock_guard g(s.lock);
    // Those whose folder went meanwhile are forgotten; a few are kept of each folder.
    std::erase_if(s.points, [](const fs::path& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) != 0;
    });
    const auto kept = std::count_if(s.points.begin(), s.points.end(),
                                    [&](const fs::path& p) { return p.parent_path() == point.parent_path(); });
    if (!s.dropped && static_cast<std::size_t>(kept) < Spares::kMost) {
      s.points.push_back(point);
      return;
    }
  }
  std::error_code ec;
  fs::remove(point, ec);
}

void drop_spare_points() { spares().drop(); }

}  // namespace tolvet::platform::serving
