#pragma once

// Allow rule requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::AllowRules&& r);
Json arm(Tolvet& t, rpc::AllowRuleRemove&& r);

}  // namespace tolvet::dispatch
