#pragma once

// The agents' workspace folders: one per agent, the folder its commands run in unless told
// otherwise.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tolvet::sandbox {

// The agent's workspace "{settlement}-{slug}" under `root`, created with its ".tmp" subfolder;
// answers the canonical path. File-system errors pass up.
std::filesystem::path workspace(const std::filesystem::path& root, std::int64_t tolvet_id, std::string_view slug);

}  // namespace tolvet::sandbox
