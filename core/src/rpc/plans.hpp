#pragma once

// Builder plan requests.
namespace tolvet::rpc {

struct Plans {};

struct PlanAdd {
  static constexpr bool kPending = true;
};

struct PlanApprove {
  static constexpr bool kPending = true;
};

struct PlanDrop {
  static constexpr bool kPending = true;
};

}  // namespace tolvet::rpc
