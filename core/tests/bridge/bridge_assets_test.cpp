#include "bridge/assets.hpp"

#include "temp_home.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

namespace tolvet::bridge {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::string header(const Reply& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "(none)";
}

constexpr const char* kYear = "public, max-age=31536000, immutable";

class FolderAssets : public ::testing::Test {
 protected:
  FolderAssets() {
    write_file(root() / "index.html", "<html>home</html>");
    write_file(root() / "assets" / "app-1a2b.js", "console.log(1)");
    write_file(root() / "assets" / ".hidden", "secret");
    write_file(root() / "LICENSE", "MIT");
    write_file(root() / "icon.PNG", "png");
    write_file(root() / "manifest.webmanifest", "{}");
    write_file(dir_.path() / "outside.txt", "outside");
    fs::create_symlink(dir_.path() / "outside.txt", root() / "leak.txt");
    fs::create_directories(root() / "docs.old");
  }
  fs::path root() const { return dir_.path() / "ui"; }
  Reply get(std::string_view target) { return static_file(Assets(root()), target); }

  TempDir dir_;
};

TEST_F(FolderAssets, ServesFilesRoutesAndCacheRules) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
    const char* mime;
    const char* cache;
  } cases[] = {
      {"/", 200, "<html>home</html>", "text/html; charset=utf-8", "no-cache"},
      {"/index.html", 200, "<html>home</html>", "text/html; charset=utf-8", "no-cache"},
      {"/?panel=petitions", 200, "<html>home</html>", "text/html; charset=utf-8", "no-cache"},
      {"/chats/12", 200, "<html>home</html>", "text/html; charset=utf-8", "no-cache"},
      {"/assets/app-1a2b.js", 200, "console.log(1)", "text/javascript", kYear},
      {"/assets/nothing", 200, "<html>home</html>", "text/html; charset=utf-8", kYear},
      {"/LICENSE", 200, "MIT", "application/octet-stream", "no-cache"},
      {"/icon.PNG", 200, "png", "application/octet-stream", "no-cache"},
      {"/manifest.webmanifest", 200, "{}", "application/manifest+json", "no-cache"},
      {"//assets//app-1a2b.js", 200, "console.log(1)", "text/javascript", kYear},
      {"http://localhost:7777/LICENSE?x=1", 200, "MIT", "application/octet-stream", "no-cache"},
      {"/missing.js", 404, "", "(none)", "(none)"},
      {"/docs.old/page", 404, "", "(none)", "(none)"},
      {"/docs.old", 404, "", "(none)", "(none)"},  // a folder is no file
      {"/.env", 404, "", "(none)", "(none)"},
      {"/a/../b", 404, "", "(none)", "(none)"},
      {"/assets/.hidden", 404, "", "(none)", "(none)"},
      {"/./index.html", 404, "", "(none)", "(none)"},
      {"/%2e%2e/outside.txt", 404, "", "(none)", "(none)"},  // escapes are not decoded
      {"/leak.txt", 404, "", "(none)", "(none)"},            // a link out of the folder
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(header(r, "Content-Type"), c.mime) << c.target;
    EXPECT_EQ(header(r, "Cache-Control"), c.cache) << c.target;
  }
}

TEST_F(FolderAssets, MissingIndexSaysHowToBuildTheInterface) {
  fs::remove(root() / "index.html");
  for (const char* target : {"/", "/index.html"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.rfind("UI not built: run ", 0), 0u) << r.body;
  }
  // A route whose fallback is missing is a plain 404.
  Reply route = get("/chats/12");
  EXPECT_EQ(route.status, 404u);
  EXPECT_EQ(route.body, "");
}

TEST_F(FolderAssets, EveryFileCarriesTheStrictPagePolicy) {
  write_file(root() / "sw.js", "self.addEventListener('push', () => {});");
  write_file(root() / "icons" / "icon-192.png", "png");
  for (const char* target : {"/", "/index.html", "/chats/12", "/assets/app-1a2b.js", "/assets/nothing",
                             "/manifest.webmanifest", "/sw.js", "/icons/icon-192.png", "/LICENSE"}) {
    const Reply r = static_file(Assets(root()), target, "", "192.168.1.20:7777");
    ASSERT_EQ(r.status, 200u) << target;
    EXPECT_EQ(header(r, "Content-Security-Policy"), page_policy(" ws://192.168.1.20:7777 wss://192.168.1.20:7777"))
        << target;
  }
  // Answers that are no file carry none.
  EXPECT_EQ(header(get("/missing.js"), "Content-Security-Policy"), "(none)");
  // Every answer, found or not, forbids other sites to frame it.
  fs::remove(root() / "LICENSE");
  for (const char* target : {"/", "/assets/app-1a2b.js", "/missing.js", "/.env", "/LICENSE"})
    EXPECT_EQ(header(get(target), "X-Frame-Options"), "DENY") << target;

  const std::string policy = page_policy_for_host("192.168.1.20:7777");
  for (const char* part : {"default-src 'self';", "script-src 'self';", "worker-src 'self' blob:;",
                           "connect-src 'self' data: blob: ws://192.168.1.20:7777 wss://192.168.1.20:7777;",
                           "frame-src 'none';", "frame-ancestors 'none';", "object-src 'none';", "base-uri 'self';",
                           "form-action 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  // No inline or evaluated script anywhere: 'unsafe-inline' is for styles only.
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("'unsafe-inline'"), policy.find("style-src 'self' 'unsafe-inline'") + 17);
  EXPECT_EQ(policy.find("'unsafe-inline'", policy.find("'unsafe-inline'") + 1), std::string::npos);
}

TEST(PagePolicy, OnlyAPlainHostJoinsTheConnections) {
  struct Case {
    const char* host;
    const char* sources;  // added to connect-src, or none
  } cases[] = {
      {"127.0.0.1:7777", " ws://127.0.0.1:7777 wss://127.0.0.1:7777"},
      {"wendle-ab12.example.org", " ws://wendle-ab12.example.org wss://wendle-ab12.example.org"},
      {"[::1]:7777", " ws://[::1]:7777 wss://[::1]:7777"},
      {"", ""},
      {"x; script-src *", ""},
      {"x 'unsafe-inline'", ""},
      {"evil.example,ws:", ""},
      {"a:b:c", ""},
      {":7777", ""},
      {"host:", ""},
      {"host:123456", ""},
      {"[::1", ""},
      {"[::1]x", ""},
      {"[]:80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(page_policy_for_host(c.host), page_policy(c.sources)) << c.host;
}

TEST(MimeTypes, GoByTheTextAfterTheLastDot) {
  std::map<std::string, std::string> table = {
      {"a.js", "text/javascript"},      {"a.mjs", "text/javascript"},          {"a.css", "text/css"},
      {"a.html", "text/html; charset=utf-8"}, {"a.json", "application/json"}, {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},           {"a.jpg", "image/jpeg"},              {"a.jpeg", "image/jpeg"},
      {"a.ico", "image/x-icon"},        {"a.woff", "font/woff"},              {"a.woff2", "font/woff2"},
      {"a.txt", "text/plain; charset=utf-8"}, {"a.JS", "application/octet-stream"},
      {"js", "text/javascript"},        {"a.tar.gz", "application/octet-stream"}};
  for (const auto& [path, mime] : table) EXPECT_EQ(mime_type(path), mime) << path;
}

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(StoredAssets, CallbackAnswersAsItIsAndBrotliFollowsAcceptEncoding) {
  std::vector<std::string> asked;
  const std::string page = "<html>stored</html>";
  AssetFn fn = [&](std::string_view path) -> std::optional<Asset> {
    asked.emplace_back(path);
    if (path == "/index.html") return Asset{brotli(page), "text/html; charset=utf-8", "br"};
    if (path == "/assets/x.js") return Asset{"js", "text/javascript", ""};
    return std::nullopt;
  };
  Reply plain = static_file(Assets(fn), "/chats/1", "gzip, deflate");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.body, page);
  EXPECT_EQ(header(plain, "Content-Encoding"), "(none)");
  EXPECT_EQ(asked, (std::vector<std::string>{"/chats/1", "/index.html"}));

  Reply packed = static_file(Assets(fn), "/", "gzip, br");
  EXPECT_EQ(packed.body, brotli(page));
  EXPECT_EQ(header(packed, "Content-Encoding"), "br");
  EXPECT_EQ(header(packed, "Vary"), "Accept-Encoding");
  EXPECT_EQ(static_file(Assets(fn), "/", "br;q=0").body, page);

  Reply js = static_file(Assets(fn), "/assets/x.js");
  EXPECT_EQ(header(js, "Content-Type"), "text/javascript");
  EXPECT_EQ(header(js, "Cache-Control"), kYear);
  EXPECT_EQ(static_file(Assets(fn), "/missing.css").status, 404u);
}

TEST(DefaultUiDir, EnvironmentWinsEvenWhenEmpty) {
  {
    testing::ScopedEnv env("TOLVET_UI_DIR", "/srv/ui");
    EXPECT_EQ(default_ui_dir(), fs::path("/srv/ui"));
  }
  {
    testing::ScopedEnv env("TOLVET_UI_DIR", "");
    EXPECT_EQ(default_ui_dir(), fs::path());
  }
  testing::ScopedEnv env("TOLVET_UI_DIR", std::nullopt);
  // No installed interface beside the test program: the source tree's build folder.
  EXPECT_EQ(default_ui_dir().filename(), "dist");
  EXPECT_EQ(default_ui_dir().parent_path().filename(), "ui");
}

}  // namespace
}  // namespace tolvet::bridge
