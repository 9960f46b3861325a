#pragma once

// Files of an agent's workspace opened for the person: the path is checked to stay inside the
// workspace, and the file it led to is then opened beneath the workspace by descriptor without
// following a link on any part of the way, so a folder the agent swaps for a link after the check
// leads nowhere.

#include "base/beneath.hpp"
#include "base/disk.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvet::dispatch {

struct WorkspaceOpen {
  UniqueFd fd;
  std::filesystem::path path;  // the file's real path, as checked
  struct stat st {};           // of what was opened
};

// Opens `rel` in the workspace whose real path is `root`. A path that names nothing is "no file
// called <rel> in its workspace"; one that resolves outside the workspace, or meets a link when
// opened, is refused with `refusal`. `checked`, when set, runs between the check and the open.
WorkspaceOpen open_in_workspace(const std::filesystem::path& root, const std::string& rel, const char* refusal,
                                const std::function<void()>& checked = {});

// What the private copies may take: at most `most_copies` of them and `most_bytes` in all (a
// single larger file still gets its copy, alone), never taking the disk below its reserve. A copy
// the person changed counts toward neither bound.
struct CopyBounds {
  std::size_t most_copies = 32;
  std::uint64_t most_bytes = std::uint64_t{2} << 30;
  std::function<std::optional<disk::Space>(const std::filesystem::path&)> space = disk::space_of;
};

// A private copy of the open file, mode 0600, under the same name in a folder of its own below
// `folder` (made 0700 when missing): what the person's programs open is what was checked, whatever
// the agent does to its own file afterwards. How each copy was made is recorded in `folder`/.made,
// so that a copy the person changed (saved over, replaced, or saved beside) is told from one as it
// was made, and is never removed. Untouched copies older than a day are removed first, then the
// oldest untouched ones until the new one fits `bounds`; a copy that would take the disk below its
// reserve is refused.
std::filesystem::path private_copy(const std::filesystem::path& folder, const WorkspaceOpen& file,
                                   const CopyBounds& bounds = {});

}  // namespace tolvet::dispatch
