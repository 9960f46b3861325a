#pragma once

// Agent requests.
namespace tolvet::rpc {

struct CreateAgent {
  static constexpr bool kPending = true;
};

struct RemoveAgent {
  static constexpr bool kPending = true;
};

struct MergePreview {
  static constexpr bool kPending = true;
};

struct UpdateAgent {
  static constexpr bool kPending = true;
};

struct MergeAgents {
  static constexpr bool kPending = true;
};

}  // namespace tolvet::rpc
