#include "memory_assets.hpp"

#include <brotli/encode.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tolvet::testing {

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

app::AssetTable memory_assets(const std::map<std::string, std::string>& files) {
  auto compressed = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const auto& [path, bytes] : files) (*compressed)[path] = brotli(bytes);
  app::AssetTable t;
  t.compressed = [compressed](std::string_view path) -> std::optional<std::string_view> {
    auto it = compressed->find(path);
    if (it == compressed->end()) return std::nullopt;
    return std::string_view(it->second);
  };
  return t;
}

}  // namespace tolvet::testing
