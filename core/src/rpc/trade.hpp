#pragma once

#include "rpc/member.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// Friend, visit and trade requests. Friends are named by string ids; visit requests, visitors'
// book notes and trade offers by integers. Goods maps give a count per good.
namespace tolvet::rpc {

using Goods = std::map<std::string, std::int64_t>;

struct Trading {};

struct FriendCode {};

struct FriendCodeNew {};

struct Visit {
  std::string id;
  static constexpr auto fields() { return std::tuple{member("id", &Visit::id)}; }
};

struct AskToVisit {
  std::string id;
  static constexpr auto fields() { return std::tuple{member("id", &AskToVisit::id)}; }
};

struct VisitRequests {};

struct AnswerSocial {
  std::string what;  // "visit" or "note"; judged when the request runs
  std::int64_t id = 0;
  bool approve = false;
  static constexpr auto fields() {
    return std::tuple{member("what", &AnswerSocial::what), member("id", &AnswerSocial::id),
                      member("approve", &AnswerSocial::approve)};
  }
};

struct SignGuestbook {
  std::string id;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{member("id", &SignGuestbook::id), member("text", &SignGuestbook::text)};
  }
};

struct Guestbook {};

struct FriendAdd {
  std::string code;
  static constexpr auto fields() { return std::tuple{member("code", &FriendAdd::code)}; }
};

struct VillageShare {
  bool on = false;
  static constexpr auto fields() { return std::tuple{member("on", &VillageShare::on)}; }
};

struct TradeLink {
  Goods give;
  Goods want;
  static constexpr auto fields() { return std::tuple{member("give", &TradeLink::give), member("want", &TradeLink::want)}; }
};

// Both maps keep the side of the link's maker: this settlement receives `give` and sends `want`.
struct TradeFromLink {
  std::string code;
  Goods give;
  Goods want;
  static constexpr auto fields() {
    return std::tuple{member("code", &TradeFromLink::code), member("give", &TradeFromLink::give),
                      member("want", &TradeFromLink::want)};
  }
};

struct FriendRemove {
  std::string id;
  static constexpr auto fields() { return std::tuple{member("id", &FriendRemove::id)}; }
};

struct TradeOffer {
  std::string to;
  Goods give;
  Goods want;                          // empty: a gift
  std::optional<std::string> project;  // the friend's shared construction the goods go to
  static constexpr auto fields() {
    return std::tuple{member("to", &TradeOffer::to), member("give", &TradeOffer::give),
                      member("want", &TradeOffer::want), member("project", &TradeOffer::project)};
  }
};

struct LiveHost {};

struct LiveVisit {
  std::string id;
  static constexpr auto fields() { return std::tuple{member("id", &LiveVisit::id)}; }
};

struct ShareConstruction {
  bool on = false;
  static constexpr auto fields() { return std::tuple{member("on", &ShareConstruction::on)}; }
};

struct TradeAccept {
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{member("id", &TradeAccept::id)}; }
};

struct TradeAnswer {
  std::int64_t id = 0;
  std::string action;  // "decline" or "cancel"; judged when the request runs
  static constexpr auto fields() {
    return std::tuple{member("id", &TradeAnswer::id), member("action", &TradeAnswer::action)};
  }
};

}  // namespace tolvet::rpc
