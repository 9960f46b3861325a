#pragma once

#include "base/json.hpp"
#include "base/secret.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Stored sign-ins (grants) and the process-wide caches of their scopes and access tokens.
namespace tolvet::oauth {

// One finished sign-in as the vault keeps it.
struct Grant {
  std::string provider = "google";
  std::optional<Secret> access_token;
  std::optional<Secret> refresh_token;
  std::optional<std::int64_t> expires_at;  // Unix seconds
  std::vector<std::string> scopes;
  // Only when the user's own Google client was used.
  std::optional<std::string> client_id;
  std::optional<Secret> client_secret;

  // A stored grant read from its text; none when it is not one or holds neither token.
  static std::optional<Grant> parse(std::string_view text);
  // A grant from a token endpoint's or the broker's answer. Throws `Error` "the sign-in didn't
  // finish: {reason}" when the answer holds neither token.
  static Grant from_answer(std::string_view provider, const Json& answer, const std::vector<std::string>& default_scopes);
  // The stored text: provider, access_token, refresh_token, expires_at, scopes, client_id,
  // client_secret, in that order, absent members left out.
  Secret text() const;
};

// "signin.{provider}", or "signin.{provider}.write".
std::string login_name(std::string_view provider_id, bool write);

// The scopes of the sign-in stored under `login`, cached per data home; none when nothing usable is
// stored.
std::optional<std::vector<std::string>> granted(const std::filesystem::path& home, std::string_view login);

// Keeps an access token in memory for `seconds` from now, wiping any token it replaces.
void remember(std::string_view login, const Secret& token, std::int64_t seconds);
// The remembered access token of a login while it is still good.
std::optional<Secret> remembered(std::string_view login);

// Drops the login's remembered access token and its cached scopes under every data home.
void forget_access(std::string_view login);

// Removes the provider's read and write sign-ins from the vault and from the caches.
void sign_out(const std::filesystem::path& home, std::string_view provider_id);

}  // namespace tolvet::oauth
