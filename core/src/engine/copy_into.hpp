#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace tolvet::merge {

// Copies the tree under `src` into `dst` (made when missing) and answers how many files it
// copied. ".tmp" folders are left out at every depth, links and special files are skipped, files
// already at their target are neither overwritten nor counted, and `dst` itself is never walked
// when it lies inside `src`. Both trees are walked by descriptors, never through a link: an entry
// of `src` swapped for a link or removed while it is copied is passed over, and a folder of `dst`
// that is a link (`dst` included) fails the copy. The first failure throws; what was copied before
// it stays. A `src` that is not a folder copies nothing. `looked_at`, when set, runs for each entry
// between the look at it and its copy.
std::int64_t copy_into(const std::filesystem::path& src, const std::filesystem::path& dst,
                       const std::function<void(const std::filesystem::path&)>& looked_at = {});

}  // namespace tolvet::merge
