#pragma once

// An archive entry read from a file of the data home through a descriptor: the file is opened
// beneath the data home without following a link on any part of its path only when the archive
// is written, and streamed from that descriptor. A file that went away, or that became a link, a
// folder or anything but a regular file since it was listed is left out instead of failing the
// archive.

#include "base/error.hpp"

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvet::backup {

// Entries are written without ZIP64, so a file must stay below 4 GiB.
inline constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;

// What one entry's source read: whether its file was left out, and the error that ended it.
struct FileRead {
  std::filesystem::path shown;  // the file's full path, for messages
  std::uint64_t listed_size = 0;
  bool left_out = false;
  std::optional<Error> error;
};

// A libzip source over the file `rel` beneath the folder open as `root` (which must stay open until
// the archive is closed). `read` must outlive the source; it says afterwards how the read went. The
// file is opened when libzip opens the source and closed when it closes it, so at most one file of
// the archive is open at a time.
zip_source_t* file_source(::zip* za, int root, const std::filesystem::path& rel, FileRead& read);

}  // namespace tolvet::backup
