/*
 * Splits an address into a Url with libcurl's parser, where `part` turns a missing piece into ""
 * and `maybe_part` keeps it apart as none.
 */
#include "connectors/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace tolvet::connectors {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl allocates each part it hands out, so the text is copied and then released with curl_free.
std::optional<std::string> maybe_part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string part(CURLU* u, CURLUPart which) { return maybe_part(u, which).value_or(""); }

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  // c_str() would end at the first NUL and curl would parse just the text before it.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  // No default scheme is allowed, so "example.com/x" is refused. Schemes curl can't speak still
  // parse, which leaves the choice to whoever reads `scheme`.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE) !=
      CURLUE_OK)
    return std::nullopt;
  Url out;
  out.text = part(u.get(), CURLUPART_URL);
  if (out.text.empty()) return std::nullopt;
  out.scheme = part(u.get(), CURLUPART_SCHEME);
  for (char& c : out.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  out.host = part(u.get(), CURLUPART_HOST);
  out.path = part(u.get(), CURLUPART_PATH);
  if (out.path.empty()) out.path.push_back('/');
  out.query = maybe_part(u.get(), CURLUPART_QUERY);
  out.fragment = maybe_part(u.get(), CURLUPART_FRAGMENT).has_value();
  char* user = nullptr;
  char* password = nullptr;
  // An empty user name or password doesn't count as a login.
  if (curl_url_get(u.get(), CURLUPART_USER, &user, 0) == CURLUE_OK && user) {
    if (*user) out.login = true;
    curl_free(user);
  }
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK && password) {
    if (*password) out.login = true;
    curl_free(password);
  }
  return out;
}

}  // namespace tolvet::connectors
