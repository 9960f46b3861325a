#pragma once

// File-system helpers shared by the backup module's writers and movers.

#include "base/error.hpp"

#include <filesystem>
#include <system_error>

namespace tolvet::backup {

// The file system's error as the module reports it.
Error fs_error(const std::error_code& ec);
Error errno_error(int err);
// Flushes a file, or a folder's entries, to disk; failures are ignored (an empty path is ".").
void flush_path(const std::filesystem::path& p);

}  // namespace tolvet::backup
