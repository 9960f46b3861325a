#pragma once

// This computer's login at the maker's cloud service: joining it the first time a secret is needed,
// getting a public phone address with an invite, and giving that address up.

#include "base/json.hpp"
#include "base/secret.hpp"
#include "engine/engine.hpp"
#include "net/http_client.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tolvet::cloud {

inline constexpr std::chrono::seconds kJoinTimeout{20};
inline constexpr std::chrono::seconds kRegisterTimeout{60};

// The service's base address without trailing "/" followed by `path`. Refuses, before anything is
// sent, an address that is neither https nor plain http to this computer: secrets and backups
// would travel in the clear.
std::string url(const Settings& s, std::string_view path);

// Sends one request to the service; a failure to send is "couldn't reach the Wendle service"
// caused by the client's error.
http::Response send(const Tolvet& t, const http::Request& req);

// The answer body as JSON, null when it is not JSON.
Json body_json(const http::Response& r);
// The refusal: the body's `error` text when it has one, else `otherwise`.
Error refusal(const http::Response& r, std::string otherwise);
// "503 Service Unavailable": the status with its standard reason phrase (the number alone when it
// has none).
std::string status_line(long status);

// This computer's secret at the service, joining first when none is stored. Joins run one at a
// time in the whole process; a caller that waited uses the secret of the join that finished.
Secret secret(Tolvet t);

// Registers with an invite for a public phone address, stores the credentials and the address and
// starts the tunnel; answers the address.
std::string register_mac(Tolvet t, std::string_view invite);

// Gives the phone address up (a service that no longer knows this computer counts as done), stops
// the tunnel and forgets the credentials and the address.
void leave(Tolvet t);

}  // namespace tolvet::cloud
