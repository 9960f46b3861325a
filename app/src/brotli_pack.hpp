#pragma once

// One Brotli stream of a whole text at the default quality, as the stored interface files are kept.
// Used by the build-time generator of that table and by tests that build a table in memory; the
// callers link libbrotlienc.

#include <brotli/encode.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tolvet::app {

inline std::string brotli_pack(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

}  // namespace tolvet::app
