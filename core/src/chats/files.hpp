#pragma once

// File helpers of the attachment store: bounded reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvet::attach {

// The whole file, at most `most` bytes; an Error with the system's message when it cannot be read,
// and "the file is larger than expected" past the bound.
std::string read_file(const std::filesystem::path& path, std::size_t most);

}  // namespace tolvet::attach
