/*
 * Builds the application configuration from defaults, the stored interface and two environment
 * variables, and fills the update address template that it carries.
 */
#include "config.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolvet::app {

namespace {

// The public half of the release signing key (a minisign public-key file, base64).
constexpr const char* kUpdatePubkey = "";

// The search resumes after the inserted text, so a replacement that contains the pattern cannot
// loop forever. The pattern must not be empty.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::string update_endpoint(const char* from_env) {
  if (!from_env) return kUpdateEndpoint;
  const std::string_view given(from_env);
  constexpr std::string_view kHttps = "https://";
  if (given.size() <= kHttps.size()) return kUpdateEndpoint;
  for (std::size_t i = 0; i < kHttps.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(given[i])) != kHttps[i]) return kUpdateEndpoint;
  if (given[kHttps.size()] == '/') return kUpdateEndpoint;
  return std::string(given);
}

AppConfig build_config() {
  AppConfig c;
  c.assets = stored_table();
  const char* pubkey = std::getenv("TOLVET_UPDATE_PUBKEY");
  const char* endpoint = std::getenv("TOLVET_UPDATE_ENDPOINT");
  c.updater.endpoint = update_endpoint(endpoint);
  // A result that differs from the variable means it was refused; an empty variable is reported as
  // well.
  if (endpoint && c.updater.endpoint != endpoint)
    std::fprintf(stderr, "[updater] TOLVET_UPDATE_ENDPOINT is not an https address; using the built-in feed\n");
  // Here an empty variable counts as unset, without a message.
  c.updater.pubkey = pubkey && *pubkey ? pubkey : kUpdatePubkey;
  return c;
}

std::string update_url(const std::string& tmpl, const std::string& target, const std::string& arch,
                       const std::string& version) {
  return replace_all(replace_all(replace_all(tmpl, "{{target}}", target), "{{arch}}", arch), "{{current_version}}",
                     version);
}

}  // namespace tolvet::app
