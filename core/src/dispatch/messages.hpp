#pragma once

// Message and chat requests: talking to agents, reading and reshaping chats, stopping a task, searching.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Say&& r);
Json arm(Tolvet& t, rpc::TryAgain&& r);
Json arm(Tolvet& t, rpc::Alternatives&& r);
Json arm(Tolvet& t, rpc::UseAlternative&& r);
Json arm(Tolvet& t, rpc::EditMessage&& r);
Json arm(Tolvet& t, rpc::SetChatModel&& r);
Json arm(Tolvet& t, rpc::StopTask&& r);
Json arm(Tolvet& t, rpc::NewChat&& r);
Json arm(Tolvet& t, rpc::Search&& r);
Json arm(Tolvet& t, rpc::Chat&& r);
Json arm(Tolvet& t, rpc::Archive&& r);
Json arm(Tolvet& t, rpc::NewSession&& r);

}  // namespace tolvet::dispatch
