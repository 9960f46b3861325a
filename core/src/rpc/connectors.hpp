#pragma once

// Connector and service-grant requests.
namespace tolvet::rpc {

struct ConnectorSet {
  static constexpr bool kPending = true;
};

struct ConnectorToken {
  static constexpr bool kPending = true;
};

struct ConnectorRemove {
  static constexpr bool kPending = true;
};

struct ConnectorSignIn {
  static constexpr bool kPending = true;
};

struct ConnectorSignOut {
  static constexpr bool kPending = true;
};

struct ConnectorLog {
  static constexpr bool kPending = true;
};

struct ConnectorPresets {};

struct GrantService {
  static constexpr bool kPending = true;
};

struct RevokeService {
  static constexpr bool kPending = true;
};

struct PurgeCopies {
  static constexpr bool kPending = true;
};

}  // namespace tolvet::rpc
