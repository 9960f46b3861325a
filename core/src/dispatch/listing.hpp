#pragma once

#include "base/json.hpp"

#include <cstddef>
#include <filesystem>

namespace tolvet::dispatch {

// The newest files of a workspace, at most `limit`, as [{"path", "size"}] with paths relative to
// `root` joined by "/". Walks depth first through at most 20,000 entries, never into hidden folders
// or "venv", "target", "__pycache__" and "node_modules", and never along symbolic links. Newest
// first; equal times by path. Folders and entries that cannot be read are left out; never fails.
Json workspace_files(const std::filesystem::path& root, std::size_t limit);

}  // namespace tolvet::dispatch
