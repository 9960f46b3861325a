#pragma once

// Writing an archive of the data home: one that replaces a file at its destination, or a new one
// that never takes a file's place.

#include "backup/backup.hpp"

#include <filesystem>

namespace tolvet::backup {

// Whether a finished archive may take the place of a file already at its destination.
enum class Replace { yes, no };

// Writes an archive of the data home to `destination` through a private part file moved onto it
// when complete; answers the manifest with `bytes` set to the archive's size. With `Replace::no` a
// file at the destination (one that appeared while the archive was written too) fails the export
// with "there's already a file at <destination>" and stays as it is. Either way the destination
// never holds a half-written archive, and a failed export removes its part files.
BackupInfo export_archive(const ExportSource& source, const std::filesystem::path& destination, bool workspaces,
                          Replace replace);

}  // namespace tolvet::backup
