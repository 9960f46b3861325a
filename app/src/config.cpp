#include "config.hpp"

#include <cstdlib>

namespace tolvet::app {

namespace {

// The public half of the release signing key (a minisign public-key file, base64).
constexpr const char* kUpdatePubkey = "";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

AppConfig build_config() {
  AppConfig c;
  c.assets = stored_table();
  const char* endpoint = std::getenv("TOLVET_UPDATE_ENDPOINT");
  const char* pubkey = std::getenv("TOLVET_UPDATE_PUBKEY");
  c.updater.endpoint = endpoint && *endpoint ? endpoint : kUpdateEndpoint;
  c.updater.pubkey = pubkey && *pubkey ? pubkey : kUpdatePubkey;
  return c;
}

std::string update_url(const std::string& tmpl, const std::string& target, const std::string& arch,
                       const std::string& version) {
  return replace_all(replace_all(replace_all(tmpl, "{{target}}", target), "{{arch}}", arch), "{{current_version}}",
                     version);
}

}  // namespace tolvet::app
