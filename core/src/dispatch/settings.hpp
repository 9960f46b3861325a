#pragma once

// Settings and model key requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::SaveSettings&& r);
Json arm(Tolvet& t, rpc::SetKey&& r);
Json arm(Tolvet& t, rpc::AgentKey&& r);

}  // namespace tolvet::dispatch
