/*
 * Turns a web path into a stored file's decompressed bytes and content type. resolve_asset cleans
 * the path, tries a short list of keys against the table and passes the first hit through
 * brotli_decompress and then detect_mime. asset_callback wraps this for the bridge and turns a
 * thrown error into no answer. Each call has its own decoder and buffers, so requests share
 * nothing but the table, which they only read.
 */
#include "assets.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "phash.hpp"
#include "stored_assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tolvet::app {

namespace {

// A two-step hash lookup: the first hash picks a bucket's seed, and the second, made with that
// seed, picks the slot. At most one entry is compared, with no probing after a mismatch.
std::optional<std::string_view> stored_lookup(std::string_view path) {
  using namespace stored;
  const std::uint64_t seed = kBucketSeeds[asset_hash(path, 0) % kBucketCount];
  const std::int32_t index = kSlots[asset_hash(path, seed) % kSlotCount];
  if (index < 0) return std::nullopt;
  const StoredAsset& a = kEntries[index];
  // A path that is not stored still hashes to some slot, so this comparison is what refuses it.
  if (path != a.path) return std::nullopt;
  return std::string_view(a.data, a.size);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const AssetTable& stored_table() {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static const AssetTable table{stored_lookup, stored::kHasInterface};
  return table;
}

std::string brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) throw Error("could not read a stored file", {"out of memory"});
  std::string out;
  std::array<std::uint8_t, 65536> buf;
  const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult r;
  // The whole input is given at the start, so the loop repeats only while the decoder has more
  // output than the 64 KiB buffer holds: 150000 bytes take three rounds, of 65536, 65536 and
  // 18928. A stream cut short asks for more input instead, which ends the loop and counts as
  // damage below.
  do {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Released before the result is checked, so that the throw below does not leak the decoder.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) throw Error("could not read a stored file", {"damaged Brotli stream"});
  return out;
}

std::string detect_mime(std::string_view path, std::string_view b) {
  // Signatures of binary formats first.
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return "image/gif";
  // RIFF is a container that WAV uses too, so bytes 8 to 11 must decide. The size test comes first
  // because substr throws when its start lies past the end.
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts_with(b, "wOF2")) return "font/woff2";
  if (starts_with(b, "wOFF")) return "font/woff";
  // The length is given because the literal starts with a zero byte: measured as a C string it
  // would be empty, and an empty prefix matches every file.
  if (starts_with(b, std::string_view("\0asm", 4))) return "application/wasm";
  if (starts_with(b, std::string_view("\0\0\1\0", 4)) && ends_with(path, ".ico")) return "image/x-icon";

  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".webp", "image/webp"},
      {".ico", "image/x-icon"},        {".woff2", "font/woff2"},
      {".woff", "font/woff"},          {".ttf", "font/ttf"},
      {".otf", "font/otf"},            {".wasm", "application/wasm"},
      {".txt", "text/plain"},          {".map", "application/json"},
      {".glb", "model/gltf-binary"},   {".gltf", "model/gltf+json"},
      {".mp3", "audio/mpeg"},          {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},           {".mp4", "video/mp4"},
      {".webm", "video/webm"},         {".xml", "application/xml"},
  };
  // Only ASCII letters are folded, so "/App.JS" finds ".js" whatever the locale.
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [ext, mime] : kByExtension)
    if (ends_with(lower, ext)) return std::string(mime);
  return "application/octet-stream";
}

std::string percent_decode(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Needs two characters after the sign: "%41" gives 4 * 16 + 1 = 65, "A", while "100%" and
    // "%zz" keep their percent sign as plain text.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(path[i]);
  }
  // Checked only once all bytes are joined, because one character may be spread over several
  // escapes.
  return utf8::lossy(raw);
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  // The trailing slash goes before decoding and the leading one after it, so an encoded "%2F"
  // survives at the end but is dropped at the start.
  if (ends_with(p, "/")) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (starts_with(path, "/")) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // The order is the precedence: "about" tries "/about", "/about.html", "/about/index.html" and
  // then "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    auto data = table.compressed(key);
    if (!data) continue;
    ResolvedAsset a;
    a.key = key;
    a.bytes = brotli_decompress(*data);
    // Uses the key that answered, not the path asked for, so a missing "/x.png" that falls back to
    // the start page is not labelled as an image by its name.
    a.mime = detect_mime(key, a.bytes);
    return a;
  }
  return std::nullopt;
}

bridge::AssetFn asset_callback(const AssetTable& table) {
  // The table is copied into the callback, so the callback stays valid for as long as the bridge
  // holds it.
  return [table](std::string_view path) -> std::optional<bridge::Asset> {
    try {
      auto a = resolve_asset(table, std::string(path));
      if (!a) return std::nullopt;
      return bridge::Asset{std::move(a->bytes), std::move(a->mime), ""};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

}  // namespace tolvet::app
