/*
 * Passes social requests on to the friends code, and the removal of a friend to the trading code.
 * Handlers whose call returns nothing to show make up a small answer of their own, which is
 * reached only when the call didn't throw.
 */
#include "dispatch/friends.hpp"

#include "base/clock.hpp"
#include "village/card.hpp"
#include "village/social.hpp"
#include "village/trading.hpp"

namespace tolvet::dispatch {

// Friends, visits and sharing with the maker's cloud service, for the current settlement.

Json arm(Tolvet& t, rpc::FriendCode&&) { return Json{{"code", friends::friend_code(t, false)}}; }
// Differs from FriendCode only in the flag, true here and false there.
Json arm(Tolvet& t, rpc::FriendCodeNew&&) { return Json{{"code", friends::friend_code(t, true)}}; }
Json arm(Tolvet& t, rpc::Visit&& r) { return friends::visit(t, r.id); }
Json arm(Tolvet& t, rpc::AskToVisit&& r) { return friends::ask_to_visit(t, r.id); }
Json arm(Tolvet& t, rpc::VisitRequests&&) { return friends::visit_requests(t); }

// One request serves both outcomes: r.approve carries the yes or no, and r.what tells which kind
// of request r.id belongs to.
Json arm(Tolvet& t, rpc::AnswerSocial&& r) {
  friends::answer_social(t, r.what, r.id, r.approve);
  return Json::object();
}

Json arm(Tolvet& t, rpc::SignGuestbook&& r) {
  friends::sign_guestbook(t, r.id, r.text);
  return Json{{"signed", true}};
}

Json arm(Tolvet& t, rpc::Guestbook&&) { return friends::guestbook(t); }
Json arm(Tolvet& t, rpc::FriendAdd&& r) { return friends::add_friend(t, r.code); }
Json arm(Tolvet& t, rpc::VillageShare&& r) { return friends::share_village(t, r.on); }

Json arm(Tolvet& t, rpc::FriendRemove&& r) {
  trade::remove_friend(t, r.id);
  return Json{{"removed", true}};
}

Json arm(Tolvet& t, rpc::LiveHost&&) { return friends::live_host(t, clock::now()); }
Json arm(Tolvet& t, rpc::LiveVisit&& r) { return friends::live_visit(t, r.id); }
Json arm(Tolvet& t, rpc::ShareConstruction&& r) { return friends::share_construction(t, r.on); }

}  // namespace tolvet::dispatch
