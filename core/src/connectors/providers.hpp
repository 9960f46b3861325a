#pragma once

#include "base/json.hpp"
#include "base/secret.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The OAuth providers through which connectors sign in: the fixed table, the build's client
// settings, the user's own Google client, and whether each provider can sign in now.
namespace tolvet::oauth {

struct Provider {
  std::string id;
  std::string title;
  std::vector<std::string> services;  // the connector names it signs in for
  std::string opens;                  // what a read sign-in opens
  std::string authorize_url;
  std::string token_url;  // empty for brokered providers
  std::vector<std::string> read_scopes;
  std::vector<std::string> write_scopes;  // empty: no write sign-in
  std::string scope_param;
  std::string scope_separator;
  std::vector<std::pair<std::string, std::string>> extra_params;
  std::optional<std::string> loopback_host;  // present exactly for direct providers
  bool pkce = false;

  bool direct() const { return loopback_host.has_value(); }
};

// The six providers, in the order every list shows them.
const std::vector<Provider>& providers();

// The provider with exactly this id, or none.
const Provider* provider(std::string_view id);

// The provider that signs in for a connector name, or none.
const Provider* provider_for(std::string_view connector);

// The maker's service as this computer reaches it: its base address and this computer's secret.
struct Broker {
  std::string url;
  Secret secret;
};

// The values fixed when the program is built (CMake cache values, empty by default). A value
// counts only when it is not blank.
struct BuildSettings {
  std::string google_client_id;
  std::string slack_client_id;
  std::string notion_client_id;
  std::string linear_client_id;
  std::string todoist_client_id;
  Secret google_desktop_secret;
  std::string broker_key;  // the broker's X25519 public key, base64url
};

// The build's settings (a copy).
BuildSettings build_settings();
// Replaces the build's settings for the rest of the process. Tests only.
void set_build_settings(BuildSettings settings);

// The built-in client id of a provider; none for Microsoft, unknown ids and blank values.
std::optional<std::string> client_id(std::string_view provider_id);
std::optional<Secret> google_desktop_secret();
std::optional<std::string> broker_key();

// A Google OAuth client of the user's own.
struct OwnClient {
  std::string client_id;
  Secret client_secret;
};

// Where the user's own Google OAuth client is read from: home/"connectors"/"google-client.json".
std::filesystem::path own_client_path(const std::filesystem::path& home);

// The client in home/"connectors"/"google-client.json" (its "installed" object, else "web", else
// the whole object), read afresh at each call; none when the file is missing, too large, not JSON or
// lacks either text member.
std::optional<OwnClient> own_google_client(const std::filesystem::path& home);

// None when the provider can sign in now, else the sentence that says why not.
std::optional<std::string> ready(const std::filesystem::path& home, const Provider& provider,
                                 const std::optional<Broker>& broker);

// The redirect address of brokered sign-ins: the base address without trailing "/", then "/oauth/back".
std::string relay(std::string_view cloud_url);

// One provider as the interface shows it.
struct ProviderView {
  std::string name;
  std::string title;
  std::vector<std::string> services;
  std::string opens;
  bool writes = false;
  bool ready = false;
  std::optional<std::string> why_not;
  bool signed_in = false;
  bool write_signed_in = false;
  // Where a client of the user's own goes (Google only): the data home's connectors/google-client.json.
  std::optional<std::string> own_client_file;
};

Json to_json(const ProviderView& view);

// Every provider's view, in table order.
std::vector<ProviderView> views(const std::filesystem::path& home, const std::optional<Broker>& broker);

}  // namespace tolvet::oauth
