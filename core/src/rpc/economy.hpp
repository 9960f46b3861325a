#pragma once

// Village economy and outing requests.
namespace tolvet::rpc {

struct Craft {
  static constexpr bool kPending = true;
};

struct FeedFlock {
  static constexpr bool kPending = true;
};

struct FlockAuto {
  static constexpr bool kPending = true;
};

struct PatchPlan {
  static constexpr bool kPending = true;
};

struct Festival {
  static constexpr bool kPending = true;
};

struct EndFestival {};

struct Outing {
  static constexpr bool kPending = true;
};

struct Charter {
  static constexpr bool kPending = true;
};

struct NewLandscape {
  static constexpr bool kPending = true;
};

struct SendCart {
  static constexpr bool kPending = true;
};

struct Growth {};

}  // namespace tolvet::rpc
