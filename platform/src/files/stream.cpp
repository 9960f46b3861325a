/*
 * Opens each file by descriptor, so that O_CLOEXEC can be set, and wraps it in a buffer the stream
 * owns.
 */
#include "files/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tolvet::platform {

namespace {

// A stream buffer over the file opened with `flags` (close-on-exec added); none when it cannot be.
std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> open_buffer(const std::filesystem::path& path, int flags,
                                                             std::ios::openmode mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  auto buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode | std::ios::binary);
  // The buffer owns the descriptor only once it is open; until then it must be closed here.
  if (!buf->is_open()) {
    ::close(fd);
    return nullptr;
  }
  return buf;
}

}  // namespace

InFile::InFile(const std::filesystem::path& path)
    : std::istream(nullptr), buf_(open_buffer(path, O_RDONLY, std::ios::in)) {
  // The null buffer given to the base set badbit; this rdbuf call also clears it.
  if (buf_)
    rdbuf(buf_.get());
  else
    setstate(std::ios::failbit);
}

OutFile::OutFile(const std::filesystem::path& path)
    : std::ostream(nullptr), buf_(open_buffer(path, O_WRONLY | O_CREAT | O_TRUNC, std::ios::out | std::ios::trunc)) {
  if (buf_)
    rdbuf(buf_.get());
  else
    setstate(std::ios::failbit);
}

void OutFile::close() {
  // The buffer's close flushes first and gives null if that fails, or if it was already closed.
  if (!buf_ || !buf_->close()) setstate(std::ios::failbit);
}

}  // namespace tolvet::platform
