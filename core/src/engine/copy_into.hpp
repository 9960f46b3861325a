#pragma once

#include <cstdint>
#include <filesystem>

namespace tolvet::merge {

// Copies the tree under `src` into `dst` (made when missing) and answers how many files it
// copied. ".tmp" folders are left out at every depth, links and special files are skipped, files
// already at their target are neither overwritten nor counted, and `dst` itself is never walked
// when it lies inside `src`. The first failure throws; what was copied before it stays. A `src`
// that is not a folder copies nothing.
std::int64_t copy_into(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace tolvet::merge
