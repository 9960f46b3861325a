#pragma once

// Settings and key requests.
namespace tolvet::rpc {

struct SaveSettings {
  static constexpr bool kPending = true;
};

struct SetKey {
  static constexpr bool kPending = true;
};

struct AgentKey {
  static constexpr bool kPending = true;
};

}  // namespace tolvet::rpc
