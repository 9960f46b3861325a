#pragma once

// The maker's notice: one GET of "/v1/notice" at the cloud service's built-in address.

#include "base/json.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tolvet::app {

// The notice object, or nothing when the request fails, the status is not 200, the body is not
// JSON or its "id" is not text. `base` has no trailing "/".
std::optional<Json> fetch_notice(const std::string& base, std::chrono::milliseconds timeout = std::chrono::seconds(8));

}  // namespace tolvet::app
