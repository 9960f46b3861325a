#include "fetch.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace wendle {

namespace {

constexpr std::size_t kBodyMax = 1u << 20;
constexpr std::size_t kRunningMax = 4096;

struct Body {
  std::string text;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  // Checked before appending, so text never grows past 1 MiB. Returning 0 for a non-empty chunk
  // makes libcurl abort the transfer.
  if (b->text.size() + size * n > kBodyMax) {
    b->too_large = true;
    return 0;
  }
  b->text.append(data, size * n);
  return size * n;
}

}  // namespace

std::filesystem::path data_home() {
  if (const char* h = std::getenv("TOLVET_HOME"); h && *h) return h;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "Tolvet";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".local" / "share" / "Tolvet";
}

std::uint16_t bridge_port(const std::filesystem::path& home) {
  std::ifstream in(home / "running.json", std::ios::binary);
  if (!in) return kDefaultPort;
  // Asking for one byte over the limit tells a file of exactly 4096 bytes, which is accepted, from
  // a longer one.
  std::string text(kRunningMax + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kRunningMax) return kDefaultPort;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kDefaultPort;
  auto it = doc.find("port");
  if (it == doc.end() || !it->is_number_unsigned()) return kDefaultPort;
  // Compared as 64 bits before narrowing: 73313 cast straight to 16 bits would pass as 7777.
  const auto port = it->get<std::uint64_t>();
  return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : kDefaultPort;
}

std::string status_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/widget.json"; }

std::optional<std::string> fetch_body(std::uint16_t port, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
  if (!c) return std::nullopt;
  Body body;
  const std::string url = status_url(port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, host.c_str()),
                                                                       &curl_slist_free_all);
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // An empty proxy string makes libcurl ignore the proxy environment variables too.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // libcurl keeps only the pointer, so the list must outlive curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(h) != CURLE_OK || body.too_large) return std::nullopt;
  return body.text;
}

std::optional<Status> fetch_status(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto body = fetch_body(port, timeout);
  if (!body) return std::nullopt;
  return decode(*body);
}

}  // namespace wendle
