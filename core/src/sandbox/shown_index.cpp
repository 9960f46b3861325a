#include "sandbox/shown_index.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvet::sandbox {

namespace {

// git's on-disk index layout (Documentation/gitformat-index.txt).
constexpr std::string_view kSignature = "DIRC";
constexpr std::size_t kHeader = 12;
// An entry's stat data (ctime, mtime, dev, ino, mode, uid, gid, size) before its object name.
constexpr std::size_t kStatData = 40;
constexpr std::uint16_t kAssumeValid = 0x8000;
constexpr std::uint16_t kExtended = 0x4000;

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}
std::uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint8_t(s[at]) << 8) | std::uint8_t(s[at + 1]));
}

// The digest of `text` by SHA-1 or SHA-256, as `size` says (20 or 32 bytes).
std::string digest(std::string_view text, std::size_t size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &n, size == 20 ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// The offsets of the flags of each entry, reading the index whole with object names of `hash`
// bytes, or none where it is not such an index to its end (its extensions included); `paths` gets
// each entry's path. A split index (its "link" extension) counts as unreadable.
std::optional<std::vector<std::size_t>> entry_flags(std::string_view s, std::size_t hash,
                                                    std::vector<std::string>& paths) {
  if (s.size() < kHeader + hash || s.substr(0, 4) != kSignature) return std::nullopt;
  const std::uint32_t version = be32(s, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::size_t count = be32(s, 8), end = s.size() - hash;
  std::vector<std::size_t> flags;
  paths.clear();
  std::string previous;
  std::size_t at = kHeader;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = at, flag_at = at + kStatData + hash;
    if (flag_at + 2 > end) return std::nullopt;
    const std::uint16_t f = be16(s, flag_at);
    at = flag_at + 2;
    if (f & kExtended) {
      if (version < 3) return std::nullopt;
      at += 2;
    }
    if (at > end) return std::nullopt;
    std::string path;
    if (version == 4) {
      // The number of bytes to take off the previous path, as a varint, then the rest of this one.
      std::uint64_t strip = 0;
      for (int k = 0;; ++k) {
        if (at >= end || k > 9) return std::nullopt;
        const auto c = std::uint8_t(s[at++]);
        strip = (strip << 7) | (c & 0x7f);
        if (!(c & 0x80)) break;
        ++strip;
      }
      if (strip > previous.size()) return std::nullopt;
      const std::size_t nul = s.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      path = previous.substr(0, previous.size() - strip);
      path.append(s.substr(at, nul - at));
      at = nul + 1;
    } else {
      const std::size_t nul = s.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      path.assign(s.substr(at, nul - at));
      // Padded with one to eight NULs to a multiple of eight bytes from the entry's start.
      at = start + ((nul - start + 8) & ~std::size_t(7));
      if (at > end) return std::nullopt;
    }
    flags.push_back(flag_at);
    paths.push_back(path);
    previous = std::move(path);
  }
  // The extensions, each a signature and a size, to the checksum exactly.
  while (at < end) {
    if (at + 8 > end) return std::nullopt;
    if (s.substr(at, 4) == "link") return std::nullopt;
    const std::size_t size = be32(s, at + 4);
    if (size > end - at - 8) return std::nullopt;
    at += 8 + size;
  }
  if (at != end) return std::nullopt;
  return flags;
}

}  // namespace

std::string index_unchanged_where(std::string_view real, const std::function<bool(std::string_view)>& unseen) {
  for (const std::size_t hash : {std::size_t(20), std::size_t(32)}) {
    if (real.size() < kHeader + hash) break;
    const std::string_view trailer = real.substr(real.size() - hash);
    const bool unsummed = std::all_of(trailer.begin(), trailer.end(), [](char c) { return c == '\0'; });
    if (!unsummed && digest(real.substr(0, real.size() - hash), hash) != trailer) continue;
    std::vector<std::string> paths;
    const std::optional<std::vector<std::size_t>> flags = entry_flags(real, hash, paths);
    if (!flags) continue;
    std::string out(real);
    bool changed = false;
    for (std::size_t i = 0; i < flags->size(); ++i) {
      const std::size_t at = (*flags)[i];
      const std::uint16_t f = be16(out, at);
      if ((f & kAssumeValid) || !unseen(paths[i])) continue;
      out[at] = static_cast<char>(std::uint8_t(out[at]) | (kAssumeValid >> 8));
      changed = true;
    }
    if (!changed) return out;
    if (!unsummed) out.replace(out.size() - hash, hash, digest(std::string_view(out).substr(0, out.size() - hash), hash));
    return out;
  }
  return std::string(real);
}

}  // namespace tolvet::sandbox
