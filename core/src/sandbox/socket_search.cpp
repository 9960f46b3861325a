#include "sandbox/socket_search.hpp"

#include "base/clock.hpp"
#include "files/stamp.hpp"
#include "sandbox/secrets.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tolvet::sandbox {

namespace fs = std::filesystem;
using platform::FileStamp;
using platform::settled;
using platform::stamp_of;

namespace {

bool agent_like(const std::string& name) {
  std::string low = name;
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low.find("agent") != std::string::npos;
}

// Whether `rel`, a path below a home folder, is one of its secret paths.
bool a_secret_of_the_home(const fs::path& rel) {
  return std::any_of(kSecretHomePaths.begin(), kSecretHomePaths.end(),
                     [&](std::string_view s) { return rel == fs::path(s); });
}

// What a folder of the home held when it was listed.
struct Listed {
  FileStamp stamp;       // from before the listing
  bool settled = false;  // the stamp had not changed within the last moment before the listing
  bool whole = true;     // every entry was looked at (the bound did not cut the listing short)
  std::size_t entries = 0;
  std::vector<fs::path> sockets;  // key agents' sockets among its entries
  std::vector<fs::path> folders;  // its entries that are listed in turn
};

// Lists `folder`, whose entries lie `depth` folders below the top of `home` (0: the home itself, of
// which only the hidden entries count), looking at `room` entries at most.
Listed list_folder(const fs::path& folder, const fs::path& home, int depth, std::size_t room, FileStamp stamp,
                   clock::Time started) {
  Listed l;
  l.stamp = stamp;
  l.settled = settled(stamp, started);
  std::error_code ec;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (depth == 0 && !p.filename().native().starts_with('.')) continue;
    // Listed only up to the bound, so one crowded folder (a cache) is not read whole.
    if (l.entries == room) {
      l.whole = false;
      break;
    }
    ++l.entries;
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (fs::is_socket(st)) {
      if (agent_like(p.filename().native())) l.sockets.push_back(p);
    } else if (fs::is_directory(st) && depth < kSocketDepth && !a_secret_of_the_home(p.lexically_relative(home))) {
      l.folders.push_back(p);
    }
  }
  return l;
}

// The last look at a home: each folder it listed, or took from the look before.
struct Look {
  std::map<fs::path, Listed> listed;
  std::vector<fs::path> sockets;
};

// Looks through `home` breadth first, taking from `before` each folder whose stamp is as it was
// (and had settled) and listing the others.
Look look_at(const fs::path& home, std::map<fs::path, Listed>& before, bool& listed_any) {
  const clock::Time started = clock::now();
  Look out;
  std::deque<std::pair<fs::path, int>> queue{{home, 0}};
  std::size_t looked_at = 0;
  while (!queue.empty() && looked_at < kMostSocketEntries) {
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    const FileStamp stamp = stamp_of(folder, folder != home);
    Listed l;
    const auto kept = before.find(folder);
    if (kept != before.end() && kept->second.whole && kept->second.settled && kept->second.stamp == stamp &&
        looked_at + kept->second.entries <= kMostSocketEntries) {
      l = std::move(kept->second);
    } else {
      listed_any = true;
      l = list_folder(folder, home, depth, kMostSocketEntries - looked_at, stamp, started);
    }
    looked_at += l.entries;
    for (const fs::path& f : l.folders) queue.emplace_back(f, depth + 1);
    out.sockets.insert(out.sockets.end(), l.sockets.begin(), l.sockets.end());
    out.listed.emplace(std::move(folder), std::move(l));
  }
  return out;
}

struct Looks {
  std::mutex mu;
  std::map<fs::path, Look> last;            // guarded by `mu`
  std::map<fs::path, std::uint64_t> listings;  // guarded by `mu`
};

// Never destroyed: a run may still ask while the program ends.
Looks& looks() {
  static Looks* l = new Looks();
  return *l;
}

}  // namespace

std::vector<fs::path> home_agent_sockets(const fs::path& home) {
  Looks& all = looks();
  std::lock_guard lock(all.mu);
  Look& last = all.last[home];
  bool listed_any = false;
  last = look_at(home, last.listed, listed_any);
  if (listed_any) ++all.listings[home];
  return last.sockets;
}

std::uint64_t home_socket_listings(const fs::path& home) {
  Looks& all = looks();
  std::lock_guard lock(all.mu);
  const auto at = all.listings.find(home);
  return at == all.listings.end() ? 0 : at->second;
}

}  // namespace tolvet::sandbox
