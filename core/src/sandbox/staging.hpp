#pragma once

#include <filesystem>
#include <utility>
#include <vector>

// A named file that a run may write is bound into it on its own, and a file bound on its own cannot
// be replaced by a rename, as programs save their files (git writes ~/.gitconfig.lock and renames it
// over ~/.gitconfig). Such a file's folder is given to the run as a staging folder of its own that
// holds a copy of each file named in it: the run writes, locks and renames there, and after it ends
// what it left in the named files is copied back to their real places. Nothing else made in the
// staging folder is kept.
namespace tolvet::sandbox {

class Staging {
 public:
  // Takes out of `writable` each file (not folder) that lies in one of `homes` (at their real
  // places) in a folder that neither another writable folder nor a `shown` one holds, and stages
  // its folder. A file that cannot be staged, or one past a few MiB, stays bound on its own.
  Staging(std::vector<std::filesystem::path>& writable, const std::vector<std::filesystem::path>& shown,
          const std::vector<std::filesystem::path>& homes);
  // Removes the staging folders.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Each staging folder and the folder of the run it stands in for.
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& folders() const { return folders_; }
  // Copies each staged file that the run changed back over its real place; one the run removed or
  // replaced by something else than a file is left as it was. Each is replaced whole, by a rename.
  void copy_back() const;

 private:
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> folders_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files_;  // the copy, the real file
};

}  // namespace tolvet::sandbox
