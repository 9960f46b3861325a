#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The hidden entries a folder's own repository tracks (`.editorconfig`, `.github/workflows/ci.yml`),
// read from its index (`.git/index`) with libgit2 and read again whenever the index changes, so that
// what the person adds or removes with their git is followed while a folder is served.
namespace tolvet::sandbox {

class TrackedEntries {
 public:
  // One state of the index: the tracked paths that lie in a hidden entry, each with the folders
  // between its first hidden part and its end (`add_hidden`), and the tracked paths that are or lie
  // in a hidden entry or a launcher, as the index spells them.
  struct Snapshot {
    std::unordered_set<std::string> hidden;
    std::vector<std::string> machinery;
  };

  // For the folder open at `folder` (a descriptor the caller keeps open as long as this lives).
  explicit TrackedEntries(int folder);

  // Whether the entry at `parts` (below the folder, one of its parts a hidden name) is one the index
  // tracks: a file of it, or a folder holding one. The whole path is asked: an untracked file in a
  // tracked hidden folder is not tracked.
  bool tracks(const std::vector<std::string_view>& parts) const;

  // The index as it now stands, read again only where it changed; the same object while it has not.
  std::shared_ptr<const Snapshot> current() const;

 private:
  // What identifies one state of the index file: a change of any of these reads it again.
  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::timespec mtime{};
    std::timespec ctime{};
    bool operator==(const Seen& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };

  int folder_;
  mutable std::mutex lock_;
  mutable Seen seen_;
  mutable std::shared_ptr<const Snapshot> paths_;
};

// Of the paths an index tracks, those that name a hidden entry, each with every folder between
// its first hidden part and its end: "src/.eslintrc" gives "src/.eslintrc"; ".github/workflows/ci.yml"
// gives ".github", ".github/workflows" and itself.
void add_hidden(std::string_view tracked, std::unordered_set<std::string>& into);

}  // namespace tolvet::sandbox
