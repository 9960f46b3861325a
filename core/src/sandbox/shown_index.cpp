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

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

// The entry's stat data, as git keeps it (each field 32 bits).
enum Field : std::size_t { ctime_s, ctime_ns, mtime_s, mtime_ns, dev, ino, mode, uid, gid, size, fields };

constexpr std::uint16_t kStage = 0x3000;
// Of the extended flags.
constexpr std::uint16_t kSkipWorktree = 0x4000;
constexpr std::uint16_t kIntentToAdd = 0x2000;
constexpr std::uint32_t kTypeBits = 0170000, kRegular = 0100000, kLink = 0120000;

std::array<std::uint32_t, fields> stat_data_of(const struct stat& st) {
  std::array<std::uint32_t, fields> d{};
  d[ctime_s] = static_cast<std::uint32_t>(st.st_ctim.tv_sec);
  d[ctime_ns] = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  d[mtime_s] = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
  d[mtime_ns] = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  d[dev] = static_cast<std::uint32_t>(st.st_dev);
  d[ino] = static_cast<std::uint32_t>(st.st_ino);
  d[uid] = st.st_uid;
  d[gid] = st.st_gid;
  d[size] = static_cast<std::uint32_t>(st.st_size);
  return d;
}

// An index read whole: the length of its hash (SHA-1's or SHA-256's, tried in turn), whether its
// trailer is left unsummed (zeros, as `index.skipHash` writes it), and each entry's path and the
// place of its flags. None when it reads as neither.
struct ReadIndex {
  std::size_t hash = 0;
  bool unsummed = false;
  std::vector<std::string> paths;
  std::vector<std::size_t> flags;
};

std::optional<ReadIndex> read_index(std::string_view real) {
  for (const std::size_t hash : {std::size_t(20), std::size_t(32)}) {
    if (real.size() < kHeader + hash) break;
    const std::string_view trailer = real.substr(real.size() - hash);
    const bool unsummed = std::all_of(trailer.begin(), trailer.end(), [](char c) { return c == '\0'; });
    if (!unsummed && digest(real.substr(0, real.size() - hash), hash) != trailer) continue;
    ReadIndex out{hash, unsummed, {}, {}};
    std::optional<std::vector<std::size_t>> flags = entry_flags(real, hash, out.paths);
    if (!flags) continue;
    out.flags = std::move(*flags);
    return out;
  }
  return std::nullopt;
}

// `text`, an index read as `read`, with its trailer summed anew, where it is summed at all.
void sum_again(std::string& text, const ReadIndex& read) {
  if (read.unsummed) return;
  text.replace(text.size() - read.hash, read.hash,
               digest(std::string_view(text).substr(0, text.size() - read.hash), read.hash));
}

}  // namespace

RefreshedIndex index_refreshed(std::string_view real, const struct timespec& written,
                               const std::function<bool(std::string_view path, struct stat& st)>& look,
                               const std::function<std::optional<std::string>(std::string_view, const struct stat&)>& text) {
  if (const std::optional<ReadIndex> read = read_index(real)) {
    const std::size_t hash = read->hash;
    const std::vector<std::string>& paths = read->paths;
    const std::vector<std::size_t>* flags = &read->flags;
    RefreshedIndex out{std::string(real), false};
    bool changed = false;
    const auto written_s = static_cast<std::uint32_t>(written.tv_sec);
    for (std::size_t i = 0; i < flags->size(); ++i) {
      const std::size_t flag_at = (*flags)[i], start = flag_at - kStatData - hash;
      const std::uint16_t f = be16(real, flag_at);
      const std::uint16_t extended = (f & kExtended) ? be16(real, flag_at + 2) : 0;
      if ((f & (kAssumeValid | kStage)) || (extended & (kSkipWorktree | kIntentToAdd))) continue;
      std::array<std::uint32_t, fields> entry{};
      for (std::size_t k = 0; k < fields; ++k) entry[k] = be32(real, start + 4 * k);
      const std::uint32_t type = entry[mode] & kTypeBits;
      if (type != kRegular && type != kLink) continue;
      struct stat st {};
      if (!look(paths[i], st)) continue;
      const std::uint32_t file_type = static_cast<std::uint32_t>(st.st_mode) & kTypeBits;
      if (file_type != type || (type == kRegular && ((entry[mode] ^ st.st_mode) & 0100))) continue;
      const std::array<std::uint32_t, fields> now_data = stat_data_of(st);
      bool same = true;
      for (const Field k : {ctime_s, ctime_ns, mtime_s, mtime_ns, ino, uid, gid, size}) same = same && entry[k] == now_data[k];
      // Changed no earlier than the index was written: git reads the file to know whether it changed,
      // whatever the parts of its attributes it trusts say.
      const bool racy = entry[mtime_s] >= written_s;
      if (same && !racy) continue;
      // A size that differs, git takes as a change without reading the file, but the size 0 it
      // marks an entry with to be looked at again.
      if (entry[size] != now_data[size] && entry[size] != 0) continue;
      const std::string_view object = real.substr(start + kStatData, hash);
      const std::optional<std::string> t = text(paths[i], st);
      const bool clean = t && digest("blob " + std::to_string(t->size()) + std::string(1, '\0') + *t, hash) == object;
      if (racy) out.refreshed = true;
      if (!clean) {
        // Racily changed, or not read: looked at again by git, shown written later as it is.
        if (racy && entry[size] != 0) {
          put_be32(out.text, start + 4 * size, 0);
          changed = true;
        }
      } else if (!same) {
        for (const Field k : {ctime_s, ctime_ns, mtime_s, mtime_ns, dev, ino, uid, gid, size})
          put_be32(out.text, start + 4 * k, now_data[k]);
        out.refreshed = changed = true;
      }
    }
    if (changed) sum_again(out.text, *read);
    return out;
  }
  return {std::string(real), false};
}

std::string index_unchanged_where(std::string_view real, const std::function<bool(std::string_view)>& unseen) {
  if (const std::optional<ReadIndex> read = read_index(real)) {
    const std::vector<std::string>& paths = read->paths;
    const std::vector<std::size_t>* flags = &read->flags;
    std::string out(real);
    bool changed = false;
    for (std::size_t i = 0; i < flags->size(); ++i) {
      const std::size_t at = (*flags)[i];
      const std::uint16_t f = be16(out, at);
      if ((f & kAssumeValid) || !unseen(paths[i])) continue;
      out[at] = static_cast<char>(std::uint8_t(out[at]) | (kAssumeValid >> 8));
      changed = true;
    }
    if (changed) sum_again(out, *read);
    return out;
  }
  return std::string(real);
}

}  // namespace tolvet::sandbox
