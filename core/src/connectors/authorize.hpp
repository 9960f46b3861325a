#pragma once

#include "base/secret.hpp"
#include "connectors/providers.hpp"
#include "net/http_client.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Attaching a connector's login to a request, and hiding that login again in what comes back.
namespace tolvet::connectors {

// A request ready to send, with the login it carries.
struct Authorized {
  // The prepared request: its login header (kept among the secret headers, so it never appears in
  // an error) and the preset's extra headers added.
  http::Request request;
  // The attached text: the token, the "email:token" pair, or the sign-in's access token.
  Secret login;

  // A copy of `text` with every form of the login of 8 bytes or more replaced by "[login hidden]":
  // the whole login, each piece between its ":" signs, their percent-encoded forms, and the base64
  // of the login that HTTP Basic sends.
  std::string scrub(std::string_view text) const;
};

// Attaches the connector's login for a read, or for a write when `write`: its own token under its
// name (or its write-token name), read as a stored sign-in when it is one, else the provider's
// sign-in that covers it; then the preset's headers. Throws `Error` with the sentence for the agent
// or the human, or the sign-in's own error.
Authorized authorize_with(http::Request request, const std::filesystem::path& home, std::string_view name, bool write,
                          const std::optional<oauth::Broker>& broker);

// `authorize_with` for a read.
Authorized authorize(http::Request request, const std::filesystem::path& home, std::string_view name,
                     const std::optional<oauth::Broker>& broker);

// `authorize_with` for a write, once the connector is known to have a login for writing.
Authorized authorize_write(http::Request request, const std::filesystem::path& home, std::string_view name,
                           const std::optional<oauth::Broker>& broker);

}  // namespace tolvet::connectors
