#pragma once

// Account and sign-in requests of the coding-agent programs.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::AccountSignIn&& r);
Json arm(Tolvet& t, rpc::AccountConnect&& r);
Json arm(Tolvet& t, rpc::AccountConnectCode&& r);
Json arm(Tolvet& t, rpc::AccountConnectState&& r);

}  // namespace tolvet::dispatch
