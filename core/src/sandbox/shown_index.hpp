#pragma once

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A repository's index (`.git/index`) as a run's git reads it: each tracked entry the run is not
// shown carries git's assume-unchanged bit, so that its git takes the entry as it was committed
// rather than as deleted. Nothing else of the index changes.
namespace tolvet::sandbox {

// The index `real` (versions 2, 3 and 4, with SHA-1 or SHA-256 object names) with the assume-unchanged
// bit set on each entry whose path `unseen` names, and its trailing checksum made anew (kept empty
// where the index was written without one). An index this cannot read whole, or a split one (whose
// entries lie in a shared index its checksum names), comes back as it is.
std::string index_unchanged_where(std::string_view real, const std::function<bool(std::string_view)>& unseen);

// The index `real` as the run's git would write it once it refreshed it (git reads it so, and never
// writes it back), to be shown written when the refresh began, before any file was looked at:
// `written` is the real index's own change time. Of each entry whose file `look` finds (its
// attributes, without following a link):
// - one whose attributes match the entry's but that git would take as racily clean (changed no
//   earlier than the index was written) is left as it is where its text (`text`) is the entry's,
//   and otherwise, or where its text cannot be read, gets the size 0 (as git marks such an entry to
//   look at it again);
// - one whose attributes differ but not its size (or whose size git marked 0), and whose text is
//   the entry's, gets the file's attributes;
// - any other is left as it is, as are those git never takes by their attributes (a submodule, one
//   in conflict, one marked unchanged or outside the sparse checkout, one added with no text).
// `refreshed` says whether the index was changed or read anew in any way (else it is `real` as it
// is, and shown with its own time); an index this cannot read whole comes back as it is.
struct RefreshedIndex {
  std::string text;
  bool refreshed = false;
};
RefreshedIndex index_refreshed(std::string_view real, const struct timespec& written,
                               const std::function<bool(std::string_view path, struct stat& st)>& look,
                               const std::function<std::optional<std::string>(std::string_view path, const struct stat& st)>& text);

}  // namespace tolvet::sandbox
