#include "confine/sockets.hpp"

#include "files/stamp.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// Entries of a folder looked through for sockets.
constexpr std::size_t kMostLookedAt = 2000;
// Looks kept at most (the named paths of runs come and go), and places counted.
constexpr std::size_t kMostKept = 256;
constexpr std::size_t kMostCounted = 1024;

// One look through a place: what it found, and the stamp of the place and of every folder it listed.
struct Look {
  bool holds = true;
  std::vector<std::pair<fs::path, FileStamp>> listed;
  bool settled = false;
};

Look look_through(const fs::path& p, std::chrono::system_clock::time_point started) {
  Look out;
  out.listed.emplace_back(p, stamp_of(p, false));
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || fs::is_socket(st)) out.holds = true;
  else if (!fs::is_directory(st)) out.holds = false;
  else {
    out.holds = false;
    std::size_t looked_at = 0;
    for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (++looked_at > kMostLookedAt) {
        out.holds = true;
        break;
      }
      std::error_code kind;
      if (it->is_socket(kind)) {
        out.holds = true;
        break;
      }
      // A folder the iterator goes into (never through a link), stamped before it lists it.
      if (fs::is_directory(it->symlink_status(kind))) out.listed.emplace_back(it->path(), stamp_of(it->path(), false));
    }
    if (ec) out.holds = true;
  }
  out.settled = std::all_of(out.listed.begin(), out.listed.end(),
                            [&](const auto& l) { return settled(l.second, started); });
  return out;
}

struct Looks {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<const Look>> kept;  // guarded by `mu`
  std::map<fs::path, std::uint64_t> made;    // guarded by `mu`
  std::function<std::chrono::system_clock::time_point()> clock;  // guarded by `mu`
};

// Never destroyed: a run may still ask while the program ends.
Looks& looks() {
  static Looks* l = new Looks();
  return *l;
}

}  // namespace

bool holds_a_socket(const fs::path& p) {
  Looks& all = looks();
  std::unique_lock lock(all.mu);
  if (const auto at = all.kept.find(p); at != all.kept.end()) {
    const std::shared_ptr<const Look> kept = at->second;
    lock.unlock();
    if (std::all_of(kept->listed.begin(), kept->listed.end(),
                    [](const auto& l) { return stamp_of(l.first, false) == l.second; }))
      return kept->holds;
    lock.lock();
  }
  const auto started = all.clock ? all.clock() : std::chrono::system_clock::now();
  if (all.made.size() >= kMostCounted) all.made.clear();
  ++all.made[p];
  lock.unlock();
  Look look = look_through(p, started);
  const bool holds = look.holds;
  lock.lock();
  if (!look.settled) {
    all.kept.erase(p);
  } else {
    if (all.kept.size() >= kMostKept) all.kept.clear();
    all.kept[p] = std::make_shared<const Look>(std::move(look));
  }
  return holds;
}

std::uint64_t socket_looks(const fs::path& p) {
  Looks& all = looks();
  std::lock_guard lock(all.mu);
  const auto at = all.made.find(p);
  return at == all.made.end() ? 0 : at->second;
}

void set_socket_looks_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  Looks& all = looks();
  std::lock_guard lock(all.mu);
  all.clock = std::move(clock);
}

}  // namespace tolvet::platform
