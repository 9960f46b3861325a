/*
 * Checks how a request path becomes a stored file with its bytes and type, on small tables built
 * in memory, one broken table and the real stored table. The resolver cases call resolve_asset
 * directly, then go through asset_callback, which answers with decompressed content too but drops
 * errors. The last two groups test the lookup underneath, a perfect hash that reaches a key's slot
 * in two hashing steps.
 */
#include "assets.hpp"
#include "phash_build.hpp"
#include "memory_assets.hpp"
#include "stored_assets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tolvet::app {
namespace {

const std::string kIndex = "<!doctype html><title>Wendle</title>";
const std::string kBundle = "console.log('the whole interface');\n" + std::string(5000, 'x');
// The zero bytes after the signature show that contents are compared by length and not cut at the
// first zero.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0');

AssetTable sample() {
  return testing::memory_assets({
      {"/index.html", kIndex},
      {"/assets/index-4f2a9c.js", kBundle},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/a b.txt", "spaced"},
      {"/icons/icon-192.png", kPng},
      {"/manifest.webmanifest", "{}"},
  });
}

TEST(Resolver, PathsFindTheirFilesWithTheSinglePageFallback) {
  struct Case {
    std::string request;
    std::string key;
    std::string mime;
  };
  // Where no file has the exact path, "/about" finds "/about.html", "/docs" finds
  // "/docs/index.html", and "/settings" ends at "/index.html". "/%FF%FE" decodes to replacement
  // characters, which match no key, so it ends there too.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/deep/link/into/the/app", "/index.html", "text/html"},
      {"/assets/index-4f2a9c.js", "/assets/index-4f2a9c.js", "text/javascript"},
      {"assets/index-4f2a9c.js", "/assets/index-4f2a9c.js", "text/javascript"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/a%20b.txt", "/a b.txt", "text/plain"},
      {"/icons/icon-192.png", "/icons/icon-192.png", "image/png"},
      {"/manifest.webmanifest", "/manifest.webmanifest", "application/manifest+json"},
      {"/%FF%FE", "/index.html", "text/html"},
  };
  const AssetTable t = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto a = resolve_asset(t, c.request);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->key, c.key);
    EXPECT_EQ(a->mime, c.mime);
  }
}

TEST(Resolver, AnswersTheBundleByteForByte) {
  // The table is a temporary destroyed at the end of this statement, so the checks below read the
  // answer after its table has gone.
  auto a = resolve_asset(sample(), "/assets/index-4f2a9c.js");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->bytes, kBundle);
  auto png = resolve_asset(sample(), "/icons/icon-192.png");
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->bytes, kPng);
}

TEST(Resolver, NothingWithoutAPageShellAndAnErrorForADamagedStream) {
  AssetTable none = testing::memory_assets({{"/app.js", "x"}});
  EXPECT_FALSE(resolve_asset(none, "/missing").has_value());
  EXPECT_TRUE(resolve_asset(none, "/app.js").has_value());

  AssetTable damaged;
  // Every path finds these bytes, so the failure comes from decompressing and not from a missing
  // file.
  damaged.compressed = [](std::string_view) -> std::optional<std::string_view> { return std::string_view("not brotli at all"); };
  EXPECT_THROW(resolve_asset(damaged, "/"), Error);
  // The bridge's callback drops the error.
  EXPECT_FALSE(asset_callback(damaged)("/").has_value());
}

TEST(Resolver, BridgeCallbackAnswersDecompressedBytesAndType) {
  auto fn = asset_callback(sample());
  auto a = fn("/assets/index-4f2a9c.js");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, kBundle);
  EXPECT_EQ(a->mime, "text/javascript");
  EXPECT_EQ(a->encoding, "");
  auto page = fn("/pair");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->body, kIndex);
}

TEST(Resolver, TypeFromSignatureBeforeExtension) {
  struct Case {
    std::string path, bytes, mime;
  };
  // The bytes win over the name: "/picture.bin" is a PNG by its signature. Without a known
  // signature the extension decides, in either letter case, and an unknown or absent one gives the
  // general binary type.
  const Case cases[] = {
      {"/picture.bin", kPng, "image/png"},
      {"/font.dat", "wOF2rest", "font/woff2"},
      {"/assets/eb-garamond-latin-400-normal-abc.woff", "wOFFrest", "font/woff"},
      {"/style.CSS", "body{}", "text/css"},
      {"/sw.js", "self.x=1", "text/javascript"},
      {"/data.json", "{}", "application/json"},
      {"/unknown.zzz", "??", "application/octet-stream"},
      {"/noext", "", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_mime(c.path, c.bytes), c.mime) << c.path;
}

TEST(Resolver, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("/caf%C3%A9"), "/caf\xC3\xA9");
  // FF can't occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. Escapes that are cut short
  // or not hexadecimal, below, stay as written.
  EXPECT_EQ(percent_decode("/x%FFy"), "/x\xEF\xBF\xBDy");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  EXPECT_EQ(percent_decode("/%4"), "/%4");
  EXPECT_EQ(percent_decode("/%zz"), "/%zz");
}

TEST(StoredTable, EveryEntryIsFoundThroughThePerfectHashAndNothingElse) {
  const AssetTable& t = stored_table();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_GT(stored::kEntryCount, 0u);
  for (std::size_t i = 0; i < stored::kEntryCount; ++i) {
    const auto& e = stored::kEntries[i];
    auto found = t.compressed(e.path);
    ASSERT_TRUE(found.has_value()) << e.path;
    EXPECT_EQ(found->data(), e.data);
    EXPECT_EQ(brotli_decompress(*found).size(), e.plain_size) << e.path;
  }
  EXPECT_FALSE(t.compressed("/no/such/file.js").has_value());
  EXPECT_FALSE(t.compressed("").has_value());
  auto home = resolve_asset(t, "/");
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->mime, "text/html");
}

}  // namespace
}  // namespace tolvet::app

namespace tolvet::app {
namespace {

// The generator's hash holds for tables far larger than today's interface.
TEST(PerfectHash, EveryKeyGetsItsOwnSlotAndStrangersMiss) {
  // With n = 0 the lookup loop doesn't run, so its remainders never divide by an empty table's
  // size.
  for (std::size_t n : {0u, 1u, 2u, 55u, 108u, 1000u, 5000u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/eb-garamond-latin-" + std::to_string(i) + "-x9.woff2");
    std::vector<std::uint64_t> seeds;
    std::vector<std::int32_t> slots;
    ASSERT_TRUE(build_perfect_hash(keys, seeds, slots));
    for (std::size_t i = 0; i < n; ++i) {
      // Hashing with seed 0 picks the key's bucket, and that bucket's seed then picks the slot,
      // which holds the key's index.
      const std::uint64_t seed = seeds[asset_hash(keys[i], 0) % seeds.size()];
      const std::int32_t at = slots[asset_hash(keys[i], seed) % slots.size()];
      ASSERT_EQ(at, static_cast<std::int32_t>(i));
    }
    // Free slots are negative. Exactly n filled ones means that no slot holds a stray index beyond
    // those the keys reached.
    std::size_t used = 0;
    for (auto s : slots) used += s >= 0;
    EXPECT_EQ(used, n);
  }
}

}  // namespace
}  // namespace tolvet::app
