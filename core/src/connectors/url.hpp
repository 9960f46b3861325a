#pragma once

#include <optional>
#include <string>
#include <string_view>

// Absolute web addresses as libcurl's URL parser reads them, for the connectors' address checks.
namespace tolvet::connectors {

struct Url {
  std::string text;    // the normalised address
  std::string scheme;  // lower case
  std::string host;    // empty when the address has none
  std::string path;    // the path as it is sent, "/" at the least
  std::optional<std::string> query;  // what follows "?", when there is one
  bool fragment = false;             // it has a "#" part, which is never sent
  bool login = false;  // it carries a user name or a password
};

// The address parsed, spaces in it encoded; none when it is not an absolute address.
std::optional<Url> parse_url(std::string_view text);

}  // namespace tolvet::connectors
