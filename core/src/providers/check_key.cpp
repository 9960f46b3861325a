#include "providers/check_key.hpp"

#include <fmt/format.h>

namespace tolvet::providers {

void check_key(const http::Client& http, const KeyCheckUrls& urls, std::string_view provider, const Secret& key) {
  http::Request req;
  if (provider == "openai") {
    req.url = http::trim_slashes(urls.openai) + "/models";
    req.secret_headers.emplace_back("authorization", http::bearer(key));
  } else if (provider == "anthropic") {
    req.url = http::trim_slashes(urls.anthropic) + "/v1/models";
    req.secret_headers.emplace_back("x-api-key", key);
    req.headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    throw Error("keys are for anthropic or openai");
  }
  req.timeout = std::chrono::seconds(15);

  http::Response resp;
  try {
    // The status is all that counts: stop reading at the first byte of the body.
    resp = http.send(req, http::Stream{[](const http::Response&) { return true; },
                                       [](std::string_view) { return false; }});
  } catch (const Error& e) {
    throw Error(fmt::format("couldn't reach {} to check the key: {}", provider, e.text()));
  }
  if (resp.ok()) return;
  if (resp.status == 401 || resp.status == 403) throw Error(fmt::format("{} didn't accept that key", provider));
  throw Error(fmt::format("{} answered {} while checking the key", provider, resp.status));
}

void check_key(const http::Client& http, const Settings& settings, std::string_view provider, const Secret& key) {
  check_key(http, KeyCheckUrls{settings.anthropic.base_url, settings.openai.base_url}, provider, key);
}

}  // namespace tolvet::providers
