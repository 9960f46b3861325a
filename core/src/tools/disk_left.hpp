#pragma once

// What a command left in a folder: the files it wrote there, found by a bounded walk of the files
// changed since it began, for the line that says why it was stopped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::tools {

struct Written {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // The largest of them, largest first, by their paths below the folder.
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> largest;
  // The walk stopped at its bound before the end: there may be more.
  bool cut = false;
  bool operator==(const Written&) const = default;
};

// The regular files below `folder` changed at `since` or later: how many, their size together and
// the `most` largest. Links are not followed; at most `visit` entries are looked at; folders that
// cannot be read are passed over.
Written written_since(const std::filesystem::path& folder, std::filesystem::file_time_type since,
                      std::size_t most = 3, std::size_t visit = 100000);

// "what it wrote is still there: 8 files, 905 MB in all, the largest f1 (120 MB), f2 (119 MB) and
// f3 (110 MB)"; empty when it wrote nothing.
std::string written_text(const Written& w);

}  // namespace tolvet::tools
