#pragma once

// Petition, budget and stop requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Answer&& r);
Json arm(Tolvet& t, rpc::StopAll&& r);
Json arm(Tolvet& t, rpc::RaiseToday&& r);

}  // namespace tolvet::dispatch
