#pragma once

#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A named file that a run may write is bound into it on its own, and a file bound on its own cannot
// be replaced by a rename, as programs save their files (git writes ~/.gitconfig.lock and renames it
// over ~/.gitconfig). Such a file's folder is given to the run as a staging folder of its own that
// holds a copy of each file named in it: the run writes, locks and renames there, and after it ends
// what it changed in the named files is copied back to their real places. Nothing else made in the
// staging folder is kept, and the result says what was not.
//
// The staging folders lie in the data home (`kStagingFolder`, mode 0700), beside an untouched copy of
// each staged file that the run never sees: a run's copy goes back only over a real file that still
// holds what was staged, so a save the person (or another run) made meanwhile is never undone.
namespace tolvet::sandbox {

class HeldFolder;

// The folder of the data home that holds every run's staging folders; what a killed program left
// there is removed at the next start (`remove_staging_leftovers`).
inline constexpr std::string_view kStagingFolder = "staging";

class Staging {
 public:
  // Takes out of `writable` each file (not folder) that lies in one of `homes` (at their real
  // places) in a folder that neither another writable folder nor a `shown` one holds, and stages
  // its folder. A file that cannot be staged, or one past a few MiB, stays bound on its own, held
  // open until `copy_back`.
  // Each of `made` (names where nothing is yet, at their real places) that lies in such a folder
  // is staged too, so that the run can make a file there with its lock and temporary files beside
  // it, or, for those of `trees`, a folder with what it holds; one that cannot be staged is not
  // given to the run. Of what the run makes at a name of `trees`, only the paths of `named` (the
  // paths its card named, at their real places) that are or lie below it come back. Each staged
  // folder is held open from now: what comes back is written through it (`put_back.hpp`).
  Staging(std::vector<std::filesystem::path>& writable, const std::vector<std::filesystem::path>& shown,
          const std::vector<std::filesystem::path>& homes, const std::vector<std::filesystem::path>& made = {},
          const std::vector<std::filesystem::path>& trees = {}, const std::vector<std::filesystem::path>& named = {});
  // Removes the staging folders.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Each staging folder and the folder of the run it stands in for.
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& folders() const { return folders_; }
  // Puts each staged file that the run changed (or made) in its real place, replaced whole by a
  // rename with the real file's mode, when the real file still holds what was staged (or is still
  // missing). One the run left as staged, removed or replaced by something else than a file is left
  // as it is. Of what the run made at a name of `trees`, the named paths alone: a named file with the
  // plain folders on its way, a named folder with the plain files and folders it holds, never a link,
  // a hidden entry, a launcher or what makes a folder a repository that the card did not name (the
  // name itself where none is named below it). Where the real file changed too, or something took
  // the name, it is left as it is and the run's version is kept beside it under a new name
  // (`kept_name`). Everything is written through the folders held from before the run, never through
  // a link: where a folder was moved or replaced by a link meanwhile, nothing goes there. Each file
  // not put back so, each name to be made where the run made what is not made there, and, in one
  // sentence, whatever else the run made in the staging folders, which is not kept, give sentences
  // returned for the command's result. So does a file left bound on its own (past the size staged,
  // or outside the homes) that the run wrote while another file took its place (a save by a rename):
  // the run's version, read from the replaced file, is kept beside the new one the same way.
  std::vector<std::string> copy_back() const;

 private:
  struct File {
    std::filesystem::path copy;  // what the run sees
    std::filesystem::path was;   // what was staged, out of the run's sight; empty for a file to be made
    std::filesystem::path real;
    bool tree = false;  // a folder may be made there as well as a file
    std::size_t folder = 0;  // the index of its staging folder
    std::vector<std::filesystem::path> below;  // for a tree: the named paths below it, relative
  };
  std::filesystem::path root_;  // this run's folder in the data home's staging folder
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> folders_;
  std::vector<File> files_;
  std::vector<std::unique_ptr<HeldFolder>> held_;  // the real folder of each staging folder
  // A writable file left bound on its own, held open from before the run.
  struct Bound {
    std::filesystem::path real;
    int fd;
    off_t size;
    timespec mtime;
    std::shared_ptr<HeldFolder> folder;  // its folder, held open from before the run
  };
  std::vector<Bound> bound_;
};

// The name the run's version of `real` is kept under when the real file changed during the run:
// "<name>.from-agent", or "<name>.from-agent-<n>" for the `n`th (2 and on).
std::filesystem::path kept_name(const std::filesystem::path& real, int n);

// Removes the staging folder of `data_home` with everything in it: called at start-up, before any run.
void remove_staging_leftovers(const std::filesystem::path& data_home);

}  // namespace tolvet::sandbox
