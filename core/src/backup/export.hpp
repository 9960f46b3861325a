#pragma once

// Writing a new archive that never takes the place of a file already at its destination.

#include "backup/backup.hpp"

#include <filesystem>

namespace tolvet::backup {

// Whether a finished archive may take the place of a file already at its destination.
enum class Replace { yes, no };

// As `export_archive` above, which replaces. With `Replace::no` a file at the destination (one
// that appeared while the archive was written too) fails the export with "there's already a file
// at <destination>" and stays as it is. Either way the destination never holds a half-written
// archive, and a failed export removes its part files.
BackupInfo export_archive(const ExportSource& source, const std::filesystem::path& destination, bool workspaces,
                          Replace replace);

}  // namespace tolvet::backup
