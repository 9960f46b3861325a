#pragma once

#include <functional>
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

}  // namespace tolvet::sandbox
