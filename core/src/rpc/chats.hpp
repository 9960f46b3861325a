#pragma once

// Chat model, new chat and alternative requests.
namespace tolvet::rpc {

struct TryAgain {
  static constexpr bool kPending = true;
};

struct Alternatives {
  static constexpr bool kPending = true;
};

struct UseAlternative {
  static constexpr bool kPending = true;
};

struct EditMessage {
  static constexpr bool kPending = true;
};

struct SetChatModel {
  static constexpr bool kPending = true;
};

struct NewChat {
  static constexpr bool kPending = true;
};

}  // namespace tolvet::rpc
