#pragma once

#include "net/http_client.hpp"

// The one HTTP client of connector reads and writes and of the sign-in services.
namespace tolvet::connectors {

// Built on the first call and kept for the life of the process. It follows no redirect (a
// redirect answer reaches the caller as it is) and bounds every body; each request sets its own
// time-out.
const http::Client& client();

}  // namespace tolvet::connectors
