#pragma once

#include "base/secret.hpp"
#include "connectors/callback.hpp"
#include "connectors/providers.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Signing in to an OAuth provider: the first half prepares the listener, the secrets and the
// authorization address; the second half waits for the browser, exchanges the code and stores the
// grant.
namespace tolvet::oauth {

// One sign-in under way, from the request to its stored grant.
struct PendingSignIn {
  std::filesystem::path home;
  const Provider* provider = nullptr;
  bool write = false;
  std::vector<std::string> scopes;
  std::string client_id;
  std::optional<OwnClient> own_client;  // the user's own Google client, when it is the one used
  std::string redirect_uri;
  Secret state;     // as sent: for a brokered provider the port, "." and the state
  Secret verifier;  // PKCE
  std::optional<Broker> broker;
  Listener listener;
  std::string url;  // the authorization address to open
};

// Finds the provider of `name` (a provider id or a connector it serves), checks that it can sign
// in, chooses the scopes and the client, binds the listener and builds the authorization address.
// Throws `Error` with the request's sentence.
PendingSignIn start_sign_in(const std::filesystem::path& home, std::string_view name, bool write,
                            std::optional<Broker> broker);

// Waits for the browser, exchanges the code and stores the grant under the provider's login name.
// The listener is closed whatever the outcome. Throws `Error` with the sentence for the notice.
void finish_sign_in(PendingSignIn& sign_in, const CallbackLimits& limits, std::stop_token stop);

// The S256 code challenge of a verifier.
std::string code_challenge(std::string_view verifier);

}  // namespace tolvet::oauth
