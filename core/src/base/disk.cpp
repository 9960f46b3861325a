/*
 * Measures a file system with statvfs, derives the reserve from its total size and words sizes for
 * people.
 */
#include "base/disk.hpp"

#include <fmt/format.h>

#include <sys/statvfs.h>

namespace tolvet::disk {

std::optional<Space> space_of(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in fragment units; the block size stands in when the fragment size is zero.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return Space{static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

std::uint64_t reserve(std::uint64_t total) {
  constexpr std::uint64_t kReserve = std::uint64_t{512} << 20;
  // A disk of 2,000,000,000 bytes reserves 200,000,000, below the fixed cap.
  return std::min(kReserve, total / 10);
}

bool below_reserve(const Space& s) { return s.free < reserve(s.total); }

std::string size_text(std::uint64_t bytes) {
  constexpr double kK = 1000.0;
  const auto b = static_cast<double>(bytes);
  // The unit is chosen before rounding, so 999,999,999 bytes reads "1000 MB".
  if (b >= kK * kK * kK) return fmt::format("{:.1f} GB", b / (kK * kK * kK));
  if (b >= kK * kK) return fmt::format("{:.0f} MB", b / (kK * kK));
  return fmt::format("{:.0f} KB", b / kK);
}

}  // namespace tolvet::disk
