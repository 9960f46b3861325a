#pragma once

#include "net/http_client.hpp"
#include "base/secret.hpp"
#include "settings/settings.hpp"

#include <string_view>

namespace tolvet::providers {

// Where the key check sends its request: the base URLs of the two providers' settings tables.
struct KeyCheckUrls {
  std::string_view anthropic;  // host without a version path
  std::string_view openai;     // ending in the version path
};

// Tells whether an API key works before it is stored: one authenticated request for the list of
// models, judged by its status alone, with a time-out of 15 seconds. Throws `Error` with one
// sentence that never holds the key: "keys are for anthropic or openai", "{provider} didn't accept
// that key", "{provider} answered {status} while checking the key", or "couldn't reach {provider}
// to check the key: {reason}".
void check_key(const http::Client& http, const KeyCheckUrls& urls, std::string_view provider, const Secret& key);
// The same against the base URLs of the current settings.
void check_key(const http::Client& http, const Settings& settings, std::string_view provider, const Secret& key);

}  // namespace tolvet::providers
