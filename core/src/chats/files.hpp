#pragma once

// File helpers of the attachment store: new private files, bounded reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvet::attach {

// Writes `bytes` to a file that must not exist yet (O_CREAT|O_EXCL, mode 0600, no link followed),
// flushed to disk. An I/O failure is an Error with the system's message; a partial file is removed.
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file, at most `most` bytes; an Error with the system's message when it cannot be read,
// and "the file is larger than expected" past the bound.
std::string read_file(const std::filesystem::path& path, std::size_t most);

}  // namespace tolvet::attach
