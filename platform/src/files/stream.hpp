#pragma once

// Files read or written through C++ streams, their descriptor close-on-exec from the open: the one
// of a std::ifstream or std::ofstream is not, and reaches every process started while it is open.

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

namespace tolvet::platform {

// Reads `path` as std::ifstream does; the stream has failed when the file cannot be opened.
class InFile : public std::istream {
 public:
  explicit InFile(const std::filesystem::path& path);

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

// Writes `path` as std::ofstream with std::ios::trunc does (made with mode 0666 less the umask, or
// emptied); the stream has failed when the file cannot be opened, or after `close` when what was
// written did not reach it.
class OutFile : public std::ostream {
 public:
  explicit OutFile(const std::filesystem::path& path);
  void close();

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

}  // namespace tolvet::platform
