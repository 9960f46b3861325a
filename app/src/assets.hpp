#pragma once

// The stored web interface: lookup in the table that the build generated from ui/dist, the
// resolver shared by the window and the bridge, and the bridge's asset callback.

#include "bridge/server.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::app {

struct ResolvedAsset {
  std::string key;   // the table's path that answered ("/index.html")
  std::string bytes;  // decompressed
  std::string mime;
};

// A table of stored files: the raw Brotli stream of a web path ("/index.html"), or nothing.
struct AssetTable {
  std::function<std::optional<std::string_view>(std::string_view path)> compressed;
  // Whether the real web interface is stored (false: only the built-in notice page).
  bool has_interface = true;
};

// The table the build generated.
const AssetTable& stored_table();

// Decompresses one Brotli stream; throws tolvet::Error on a damaged stream.
std::string brotli_decompress(std::string_view compressed);

// The content type of a file: from the bytes' signature where it is a known binary format, else
// from the name's extension, else "application/octet-stream".
std::string detect_mime(std::string_view path, std::string_view bytes);

// Percent-decodes a path as UTF-8; invalid sequences become U+FFFD.
std::string percent_decode(std::string_view path);

// Looks up one request path: drops one trailing "/", percent-decodes, drops one leading "/" ("" is
// "index.html"), then tries the path, path + ".html", path + "/index.html" and finally
// "/index.html" (the single-page fallback). Decompresses on every call; nothing is cached.
// Nothing when even the fallback is missing; throws tolvet::Error when a stored stream is damaged.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path);

// The bridge's asset callback over a table: decompressed bytes and type, or nothing (a resolver
// error is dropped).
bridge::AssetFn asset_callback(const AssetTable& table);

}  // namespace tolvet::app
