#include "bridge/assets.hpp"
#include "files/stream.hpp"

#include "base/ui_dir.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include <cctype>
#include <cstdlib>
#include <iterator>
#include <system_error>

namespace tolvet::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotBuilt = "UI not built: run npm --prefix ui ci && npm --prefix ui run build";
constexpr std::size_t kMaxFile = 256u << 20;  // no file of the interface comes near this

// The path of a request target: the origin form's path, or the path of an absolute URL.
std::string_view target_path(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      target.remove_prefix(scheme.size());
      auto slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

std::optional<std::string> read_folder_file(const fs::path& root, std::string_view key) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(base / fs::path(std::string(key)), ec);
  if (ec) return std::nullopt;
  // The file must stay inside the folder once every link is resolved.
  auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (b != base.end()) return std::nullopt;
  if (!fs::is_regular_file(file, ec) || ec) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxFile) return std::nullopt;
  platform::InFile in(file);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> unbrotli(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= kMaxFile) {
    std::uint8_t buf[65536];
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

bool accepts_brotli(std::string_view accept) {
  std::size_t pos = 0;
  while (pos <= accept.size()) {
    auto end = accept.find(',', pos);
    std::string_view item = accept.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    std::string_view coding = item.substr(0, item.find_first_of(" \t;"));
    if (coding == "br" || coding == "*") {
      std::string_view params = item.substr(coding.size());
      // "q=0" turns a coding off.
      auto q = params.find("q=");
      if (q == std::string_view::npos) return true;
      std::string_view value = params.substr(q + 2);
      if (!(value.substr(0, 1) == "0" && value.find_first_of("123456789") == std::string_view::npos)) return true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

// A Host header that can stand in a policy source: letters, digits, "-" and "." (or an IPv6
// literal in brackets), then an optional ":" and port. Nothing that could end a source or a
// directive gets through.
bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    name = {};
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
    if (name.empty()) return false;
  }
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string page_policy(std::string_view connect_sources) {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; media-src 'self' data: blob:; worker-src 'self' blob:; connect-src 'self' data: "
         "blob:" +
         std::string(connect_sources) +
         "; frame-src 'none'; frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";
}

std::string page_policy_for_host(std::string_view host) {
  if (!plain_host(host)) return page_policy();
  const std::string h(host);
  return page_policy(" ws://" + h + " wss://" + h);
}

std::string_view mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "webmanifest") return "application/manifest+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<Asset> find_asset(const Assets& assets, std::string_view key) {
  if (const auto* fn = std::get_if<AssetFn>(&assets)) {
    if (!*fn) return std::nullopt;
    return (*fn)("/" + std::string(key));
  }
  auto bytes = read_folder_file(std::get<fs::path>(assets), key);
  if (!bytes) return std::nullopt;
  return Asset{std::move(*bytes), std::string(mime_type(key)), ""};
}

namespace {

Reply file_reply(const Assets& assets, std::string_view target, std::string_view accept_encoding,
                 std::string_view host) {
  std::string_view rest = target_path(target);
  if (rest.empty()) rest = "/";
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

  // No segment may begin with a dot: ".", ".." and hidden files are never served.
  for (std::size_t pos = 0;;) {
    auto end = rest.find('/', pos);
    if (rest.substr(pos, 1) == ".") return {404, {}, {}};
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }

  const std::string key = rest.empty() ? std::string("index.html") : std::string(rest);
  auto asset = find_asset(assets, key);
  if (!asset && key.find('.') == std::string::npos) asset = find_asset(assets, "index.html");
  if (!asset) {
    if (key == "index.html") return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(kNotBuilt)};
    return {404, {}, {}};
  }

  Reply r;
  r.headers.emplace_back("Content-Type", asset->mime);
  r.headers.emplace_back("Cache-Control",
                         key.rfind("assets/", 0) == 0 ? "public, max-age=31536000, immutable" : "no-cache");
  r.headers.emplace_back("Content-Security-Policy", page_policy_for_host(host));
  if (asset->encoding.empty()) {
    r.body = std::move(asset->body);
    return r;
  }
  r.headers.emplace_back("Vary", "Accept-Encoding");
  if (asset->encoding == "br" && !accepts_brotli(accept_encoding)) {
    auto plain = unbrotli(asset->body);
    if (!plain) return {500, {}, {}};
    r.body = std::move(*plain);
    return r;
  }
  r.headers.emplace_back("Content-Encoding", asset->encoding);
  r.body = std::move(asset->body);
  return r;
}

}  // namespace

Reply static_file(const Assets& assets, std::string_view target, std::string_view accept_encoding,
                  std::string_view host) {
  Reply r = file_reply(assets, target, accept_encoding, host);
  // No other site may show any of it in a frame (older browsers read only this header).
  r.headers.emplace_back("X-Frame-Options", "DENY");
  return r;
}

fs::path default_ui_dir() { return tolvet::default_ui_dir(); }

}  // namespace tolvet::bridge
