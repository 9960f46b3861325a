#pragma once

#include <filesystem>

namespace tolvet::sandbox {

// Makes ahead of its first run, in the background, the mount of the program's own file system that a
// run in `folder` (a folder a standing rule allows) is served, with the rules a run there has, and has
// the kernel hold its entries, so that the first run there finds them at hand. Nothing where the
// folder is not a folder of a home (or lies in the data home), nor where this account cannot serve
// one; never fails.
void prepare_allowed(const std::filesystem::path& folder);

// Keeps the mounts of the runs in `folder` (a folder a standing rule allows, `stands`) for as long
// as the rule stands, with what the kernel holds of them; once it stands no more (`stands` false),
// those kept idle go.
void allowed_folder_kept(const std::filesystem::path& folder, bool stands);

}  // namespace tolvet::sandbox
