#pragma once

// Reading ZIP archives for the backup module: one open archive, its entries' names and bounded
// reads of their content.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

struct zip;

namespace tolvet::backup {

class ArchiveReader {
 public:
  // Opens an archive: "can't open <path>" when the file cannot be opened, "that isn't a Wendle
  // backup" (with the ZIP reader's reason) when it is no ZIP file.
  explicit ArchiveReader(const std::filesystem::path& path);
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader();

  // The archive file's size when it was opened.
  std::uint64_t file_size() const { return size_; }
  std::uint64_t count() const;
  // The entry's name (UTF-8); throws the reader's error.
  std::string name(std::uint64_t index) const;
  // The index of the entry with exactly this name, or -1.
  std::int64_t find(std::string_view name) const;
  // The size the archive declares for the entry's content.
  std::uint64_t declared_size(std::uint64_t index) const;
  // Streams the entry's content to `sink` in pieces. More than `limit` bytes fails with
  // `too_large`, whatever the archive declares.
  void read(std::uint64_t index, std::uint64_t limit, const std::string& too_large,
            const std::function<void(std::string_view)>& sink) const;
  // The whole content of a small entry.
  std::string read_all(std::uint64_t index, std::uint64_t limit, const std::string& too_large) const;

 private:
  ::zip* za_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace tolvet::backup
