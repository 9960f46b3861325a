#pragma once

#include <string>
#include <string_view>

namespace tolvet::connectors {

// The full address of `path` on the connector at `base`. The path must start with a single "/",
// hold no "..", "://", backslash, control character or (before its query) encoded dot, slash,
// backslash, NUL or line end, and the result must stay on the base's host. Throws `Error` with the
// sentence for the agent.
std::string join(std::string_view base, std::string_view path);

}  // namespace tolvet::connectors
