#pragma once

// Listing the entries of one folder, for clean-ups that remove some of them.

#include <filesystem>
#include <functional>
#include <vector>

namespace tolvet::platform {

// The entries of `dir` (not below it) that `pick` chooses, all listed before the caller touches any,
// since removing entries while a folder is read may skip others. A folder that cannot be read gives
// none; a read that fails part way gives what it found until then.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir,
                                           const std::function<bool(const std::filesystem::directory_entry&)>& pick);

}  // namespace tolvet::platform
