#pragma once

// Cloud registration requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::CloudRegister&& r);
Json arm(Tolvet& t, rpc::CloudLeave&& r);

}  // namespace tolvet::dispatch
