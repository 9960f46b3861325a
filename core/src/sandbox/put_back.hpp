#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/beneath.hpp"

// How what an approved run left in a staging folder reaches the person's folder: by name, through a
// descriptor of that folder held from before the run, never through a link. A folder of the path
// swapped for a link meanwhile (by the person, or by another run in a folder next to it) cannot send
// a write elsewhere: where the held folder is no longer at its path, or a part below it is a link,
// nothing is written there and the result says so.
namespace tolvet::sandbox {

// Reads up to `n` bytes; fewer only at the end of the file. -1 on an error.
ssize_t read_full(int fd, char* buf, std::size_t n);
// Opens a regular file to read, never through a link nor waiting on a pipe; its status in `st`.
int open_file(const std::filesystem::path& p, struct stat& st);
// Copies the open file `in` into `out`, at most `most` bytes; false past them or on an error.
bool copy_bytes(int in, int out, std::uintmax_t most);
// Whether two regular files hold the same bytes, read piece by piece. False when either is missing,
// no regular file, or cannot be read.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// A folder of the person's, held open from before the run at its real place.
class HeldFolder {
 public:
  explicit HeldFolder(std::filesystem::path real);
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Whether its path still leads to the folder held: it was neither moved nor replaced (by a link).
  bool still_there() const;

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// What one put-back did not keep, gathered for one sentence of the result.
struct NotKept {
  std::vector<std::filesystem::path> paths;  // what the run made there, at the real places it would have had
  std::vector<std::string> said;             // sentences for the result
};

// Puts the run's version of the staged file `name` of `folder` (its staging copy `copy`) in its real
// place, replaced whole by a rename with the real file's mode, when the real file still holds what
// was staged (`was`); or, for a file to be made (`was` empty), where nothing has the name yet. Where
// the real file changed meanwhile or something took the name, the run's version is kept beside it
// (`kept_name`).
void put_file(const HeldFolder& folder, const std::filesystem::path& name, const std::filesystem::path& copy,
              const std::filesystem::path& was, NotKept& out);

// Puts what the run made at the new name `name` of `folder` (its staging copy `copy`) in the person's
// folder, but only the paths the card named there (`below`, relative to the name; none: the name
// itself): a named file with the plain folders on its way, made where they are missing and entered
// where a plain folder is there; a named folder with the plain files and folders it holds. Never a
// link, a hidden entry or a launcher the card did not name: those, and whatever else the run made
// beside the named paths, go to `out.paths`. What took a named path's name meanwhile stays, and the
// run's version is kept beside it.
void put_named(const HeldFolder& folder, const std::filesystem::path& name, const std::filesystem::path& copy,
               const std::vector<std::filesystem::path>& below, NotKept& out);

// Keeps the run's version of a file, the open `in`, beside the file `name` of `folder` under the
// first free `kept_name`; the sentence that says so.
std::string keep_beside(const HeldFolder& folder, const std::filesystem::path& name, int in, mode_t mode);

// The sentence that names what the run made and was not kept (in the order of their paths, the
// first few by name), or none.
std::optional<std::string> not_kept_line(std::vector<std::filesystem::path> paths);

}  // namespace tolvet::sandbox
