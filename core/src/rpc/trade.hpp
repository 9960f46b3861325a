#pragma once

// Friend, visit and trade requests.
namespace tolvet::rpc {

struct Trading {};

struct FriendCode {};

struct FriendCodeNew {};

struct Visit {
  static constexpr bool kPending = true;
};

struct AskToVisit {
  static constexpr bool kPending = true;
};

struct VisitRequests {};

struct AnswerSocial {
  static constexpr bool kPending = true;
};

struct SignGuestbook {
  static constexpr bool kPending = true;
};

struct Guestbook {};

struct FriendAdd {
  static constexpr bool kPending = true;
};

struct VillageShare {
  static constexpr bool kPending = true;
};

struct TradeLink {
  static constexpr bool kPending = true;
};

struct TradeFromLink {
  static constexpr bool kPending = true;
};

struct FriendRemove {
  static constexpr bool kPending = true;
};

struct TradeOffer {
  static constexpr bool kPending = true;
};

struct LiveHost {};

struct LiveVisit {
  static constexpr bool kPending = true;
};

struct ShareConstruction {
  static constexpr bool kPending = true;
};

struct TradeAccept {
  static constexpr bool kPending = true;
};

struct TradeAnswer {
  static constexpr bool kPending = true;
};

}  // namespace tolvet::rpc
