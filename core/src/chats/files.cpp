/*
 * Reads a whole file up to a byte limit through read_bounded, supplying the over-limit message.
 */
#include "chats/files.hpp"

#include "base/files.hpp"

namespace tolvet::attach {

std::string read_file(const std::filesystem::path& path, std::size_t most) {
  return read_bounded(path, most, "the file is larger than expected");
}

}  // namespace tolvet::attach
