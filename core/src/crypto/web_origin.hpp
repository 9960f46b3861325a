#pragma once

// The origin of a URL as browsers write it: scheme "://" host, then ":" port when the URL names a
// port other than its scheme's default. Scheme and host are in lower case (IDN hosts in punycode).

#include <string>
#include <string_view>

namespace tolvet::web {

struct Origin {
  std::string scheme;
  std::string host;  // empty when the URL has none; IPv6 literals keep their brackets
  std::string text;
};

// Parses `url` (absolute, any scheme); throws tolvet::Error("that isn't a URL", {libcurl's
// reason}) when it does not parse.
Origin origin_of(std::string_view url);

}  // namespace tolvet::web
