#include "dispatch/friends.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::FriendCode&&) { not_available("friend_code"); }
Json arm(Tolvet&, rpc::FriendCodeNew&&) { not_available("friend_code_new"); }
Json arm(Tolvet&, rpc::Visit&&) { not_available("visit"); }
Json arm(Tolvet&, rpc::AskToVisit&&) { not_available("ask_to_visit"); }
Json arm(Tolvet&, rpc::VisitRequests&&) { not_available("visit_requests"); }
Json arm(Tolvet&, rpc::AnswerSocial&&) { not_available("answer_social"); }
Json arm(Tolvet&, rpc::SignGuestbook&&) { not_available("sign_guestbook"); }
Json arm(Tolvet&, rpc::Guestbook&&) { not_available("guestbook"); }
Json arm(Tolvet&, rpc::FriendAdd&&) { not_available("friend_add"); }
Json arm(Tolvet&, rpc::VillageShare&&) { not_available("village_share"); }
Json arm(Tolvet&, rpc::FriendRemove&&) { not_available("friend_remove"); }
Json arm(Tolvet&, rpc::LiveHost&&) { not_available("live_host"); }
Json arm(Tolvet&, rpc::LiveVisit&&) { not_available("live_visit"); }
Json arm(Tolvet&, rpc::ShareConstruction&&) { not_available("share_construction"); }

}  // namespace tolvet::dispatch
