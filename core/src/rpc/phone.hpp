#pragma once

// Phone, push, service and diagnostics requests.
namespace tolvet::rpc {

struct ServiceStatus {};

struct ServiceInstall {};

struct ServiceUninstall {};

struct Diagnostics {};

struct Devices {};

struct AllowRules {};

struct AllowRuleRemove {
  static constexpr bool kPending = true;
};

struct PairStart {};

struct RevokeDevice {
  static constexpr bool kPending = true;
};

struct PasskeyReset {
  static constexpr bool kPending = true;
};

struct PushKey {};

struct PushSubscribe {
  static constexpr bool kPending = true;
};

struct PushUnsubscribe {
  static constexpr bool kPending = true;
};

struct PushTest {
  static constexpr bool kPending = true;
};

}  // namespace tolvet::rpc
