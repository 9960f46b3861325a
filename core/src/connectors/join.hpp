#pragma once

#include <string>
#include <string_view>

namespace tolvet::connectors {

// A path joined onto a connector's address.
struct Joined {
  std::string url;   // the full address, as it is sent
  std::string path;  // the part of it below the connector's address, with its query, as it is sent
};

// `path` on the connector at `base`. The path must start with a single "/", hold no "..", "://",
// "#", backslash, control character or (before its query) encoded dot, slash, backslash, NUL or
// line end, and the result must stay on the base's host and below its path. Throws `Error` with
// the sentence for the agent. Guards judge `Joined::path`, which is what the service receives.
Joined join(std::string_view base, std::string_view path);

}  // namespace tolvet::connectors
