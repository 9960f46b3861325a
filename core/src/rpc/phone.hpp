#pragma once

#include "base/json.hpp"
#include "rpc/member.hpp"
#include "rpc/payloads.hpp"

#include <cstdint>
#include <optional>

// Phone, push, service and diagnostics requests.
namespace tolvet::rpc {

struct ServiceStatus {};

struct ServiceInstall {};

struct ServiceUninstall {};

struct Diagnostics {};

struct Devices {};

struct AllowRules {};

struct AllowRuleRemove {
  Rule rule;
  std::optional<std::int64_t> project;  // none: from every project of the current settlement
  static constexpr auto fields() {
    return std::tuple{member("rule", &AllowRuleRemove::rule), member("project", &AllowRuleRemove::project)};
  }
};

struct PairStart {};

struct RevokeDevice {
  std::int64_t device_id = 0;
  static constexpr auto fields() { return std::tuple{member("device_id", &RevokeDevice::device_id)}; }
};

struct PasskeyReset {
  std::int64_t device_id = 0;
  static constexpr auto fields() { return std::tuple{member("device_id", &PasskeyReset::device_id)}; }
};

struct PushKey {};

struct PushSubscribe {
  std::optional<std::int64_t> device_id;  // set by the bridge for a phone's own request
  Json subscription;                      // kept exactly as sent, null included
  static constexpr auto fields() {
    return std::tuple{member("device_id", &PushSubscribe::device_id),
                      member("subscription", &PushSubscribe::subscription)};
  }
};

struct PushUnsubscribe {
  std::optional<std::int64_t> device_id;
  static constexpr auto fields() { return std::tuple{member("device_id", &PushUnsubscribe::device_id)}; }
};

struct PushTest {
  std::optional<std::int64_t> device_id;  // none: every phone whose notifications are on
  static constexpr auto fields() { return std::tuple{member("device_id", &PushTest::device_id)}; }
};

}  // namespace tolvet::rpc
