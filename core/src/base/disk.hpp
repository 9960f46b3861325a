#pragma once

// The room left on a disk, and the reserve that agents' commands leave on the data home's disk for
// the program's own store and for the person's other programs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvet::disk {

struct Space {
  std::uint64_t free = 0;   // bytes an ordinary user may still write
  std::uint64_t total = 0;  // the file system's size in bytes
  bool operator==(const Space&) const = default;
};

// The space of the file system holding `path`; nothing when it cannot be read.
std::optional<Space> space_of(const std::filesystem::path& path);

// The free space an agent's command may not take: 512 MiB, or a tenth of a disk smaller than 5 GiB.
std::uint64_t reserve(std::uint64_t total);

// Whether the free space has fallen below the reserve.
bool below_reserve(const Space& s);

// A size as a person reads it, rounded in decimal units: "512 MB", "3.2 GB", "900 KB". (A bound's
// size stated exactly: `text::exact_size`.)
std::string size_text(std::uint64_t bytes);

}  // namespace tolvet::disk
