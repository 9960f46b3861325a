#pragma once

// The stored web interface as the build generates it from ui/dist: every file Brotli-compressed,
// found through a hash-and-displace perfect hash over the web paths (see phash.hpp).

#include <cstddef>
#include <cstdint>

namespace tolvet::app::stored {

struct StoredAsset {
  const char* path;        // "/index.html"
  const char* data;        // one Brotli stream
  std::size_t size;        // compressed bytes
  std::size_t plain_size;  // bytes after decompression
};

extern const StoredAsset kEntries[];
extern const std::size_t kEntryCount;
// First level: asset_hash(path, 0) % kBucketCount picks a bucket, whose seed places the path.
extern const std::uint64_t kBucketSeeds[];
extern const std::size_t kBucketCount;
// Second level: asset_hash(path, seed) % kSlotCount is the slot, holding an entry index or -1.
extern const std::int32_t kSlots[];
extern const std::size_t kSlotCount;
// False when ui/dist was missing at build time and the table holds only the built-in notice page.
extern const bool kHasInterface;

}  // namespace tolvet::app::stored
