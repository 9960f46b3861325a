#pragma once

#include "rpc/member.hpp"
#include "base/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Connector and service-grant requests.
namespace tolvet::rpc {

struct ConnectorSet {
  std::string name;                     // a preset's name, or one the user chose
  std::optional<std::string> base_url;  // none or blank: the preset's own address
  static constexpr auto fields() {
    return std::tuple{member("name", &ConnectorSet::name), member("base_url", &ConnectorSet::base_url)};
  }
};

struct ConnectorToken {
  std::string name;
  Secret token;               // the login the user pasted; an empty one decodes
  std::optional<bool> write;  // true: the write login; none or false: the read login
  static constexpr auto fields() {
    return std::tuple{member("name", &ConnectorToken::name), member("token", &ConnectorToken::token),
                      member("write", &ConnectorToken::write)};
  }
};

struct ConnectorRemove {
  std::string name;
  static constexpr auto fields() { return std::tuple{member("name", &ConnectorRemove::name)}; }
};

struct ConnectorSignIn {
  std::string name;  // a sign-in provider, or one of its connectors
  std::optional<bool> write;
  static constexpr auto fields() {
    return std::tuple{member("name", &ConnectorSignIn::name), member("write", &ConnectorSignIn::write)};
  }
};

struct ConnectorSignOut {
  std::string provider;
  static constexpr auto fields() { return std::tuple{member("provider", &ConnectorSignOut::provider)}; }
};

struct ConnectorLog {
  std::string name;
  static constexpr auto fields() { return std::tuple{member("name", &ConnectorLog::name)}; }
};

struct ConnectorPresets {};

struct GrantService {
  std::string connector;
  std::optional<std::int64_t> project_id;  // none: the general project of the current settlement
  static constexpr auto fields() {
    return std::tuple{member("connector", &GrantService::connector), member("project_id", &GrantService::project_id)};
  }
};

struct RevokeService {
  std::string connector;
  std::optional<std::int64_t> project_id;
  static constexpr auto fields() {
    return std::tuple{member("connector", &RevokeService::connector),
                      member("project_id", &RevokeService::project_id)};
  }
};

struct PurgeCopies {
  std::string connector;
  static constexpr auto fields() { return std::tuple{member("connector", &PurgeCopies::connector)}; }
};

}  // namespace tolvet::rpc
