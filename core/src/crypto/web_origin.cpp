#include "crypto/web_origin.hpp"

#include "base/error.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace tolvet::web {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Origin origin_of(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) throw Error("that isn't a URL", {curl_url_strerror(CURLUE_OUT_OF_MEMORY)});
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw Error("that isn't a URL", {curl_url_strerror(rc)});
#ifdef CURLU_PUNYCODE
  const unsigned host_flags = CURLU_PUNYCODE;
#else
  const unsigned host_flags = 0;
#endif
  Origin out;
  out.scheme = lower_ascii(part(url.get(), CURLUPART_SCHEME).value_or(""));
  out.host = lower_ascii(part(url.get(), CURLUPART_HOST, host_flags).value_or(""));
  out.text = out.scheme + "://" + out.host;
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    // libcurl accepts only decimal ports up to 65535; writing the number drops leading zeros.
    const long number = std::stol(*port);
    const long fallback = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : -1;
    if (number != fallback) out.text += ":" + std::to_string(number);
  }
  return out;
}

}  // namespace tolvet::web
