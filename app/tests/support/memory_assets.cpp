/*
 * Compresses every file up front, then answers each lookup by path from that finished map.
 */
#include "memory_assets.hpp"

#include "brotli_pack.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tolvet::testing {

std::string brotli(const std::string& plain) { return app::brotli_pack(plain); }

app::AssetTable memory_assets(const std::map<std::string, std::string>& files) {
  // `std::less<>` lets the lookup below search by `string_view` without building a string.
  auto compressed = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const auto& [path, bytes] : files) (*compressed)[path] = brotli(bytes);
  app::AssetTable t;
  // Holding the shared pointer keeps the map alive, so returned views stay valid while a copy of
  // this lambda exists.
  t.compressed = [compressed](std::string_view path) -> std::optional<std::string_view> {
    auto it = compressed->find(path);
    if (it == compressed->end()) return std::nullopt;
    return std::string_view(it->second);
  };
  return t;
}

}  // namespace tolvet::testing
