/*
 * Declares the arm overloads for social requests, chosen by the request's type. Those without
 * fields, such as FriendCode, are still passed as objects, since their type is what selects the
 * handler.
 */
#pragma once

// Friends, visits and sharing requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::FriendCode&& r);
Json arm(Tolvet& t, rpc::FriendCodeNew&& r);
Json arm(Tolvet& t, rpc::Visit&& r);
Json arm(Tolvet& t, rpc::AskToVisit&& r);
Json arm(Tolvet& t, rpc::VisitRequests&& r);
Json arm(Tolvet& t, rpc::AnswerSocial&& r);
Json arm(Tolvet& t, rpc::SignGuestbook&& r);
Json arm(Tolvet& t, rpc::Guestbook&& r);
Json arm(Tolvet& t, rpc::FriendAdd&& r);
Json arm(Tolvet& t, rpc::VillageShare&& r);
Json arm(Tolvet& t, rpc::FriendRemove&& r);
Json arm(Tolvet& t, rpc::LiveHost&& r);
Json arm(Tolvet& t, rpc::LiveVisit&& r);
Json arm(Tolvet& t, rpc::ShareConstruction&& r);

}  // namespace tolvet::dispatch
