#pragma once

// Small file helpers shared by the rooms: a bounded whole-file read, a new private file, a flush to disk.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tolvet {

// The whole file, refusing one above `most` bytes without reading past the bound (the Error carries
// `too_big`). With `follow_links` false a symbolic link in the last place is refused (ELOOP). Any
// other failure is an Error with the system's message and errno.
std::string read_bounded(const std::filesystem::path& path, std::size_t most, std::string_view too_big,
                         bool follow_links = true);

// The same from an open file, read from where it stands.
std::string read_bounded(int fd, std::size_t most, std::string_view too_big);

// Writes `bytes` to a file that must not exist yet (O_CREAT|O_EXCL, mode 0600 from the start, no link
// followed), flushed to disk. An I/O failure is an Error with the system's message and errno; a partial
// file is removed.
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Copies the first `size` bytes of the file open as `from` into the one open as `to`, leaving the
// first one's offset alone: a file that grows meanwhile does not hold the copy, one that shrank gives
// what it still has. Answers 0, or the errno of the failed copy.
int copy_file_bytes(int from, int to, off_t size);

// Flushes a file (or folder) to disk; a path that cannot be opened is left alone.
void fsync_path(const std::filesystem::path& path);

}  // namespace tolvet
