#pragma once

// Background service and diagnostics requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::ServiceStatus&& r);
Json arm(Tolvet& t, rpc::ServiceInstall&& r);
Json arm(Tolvet& t, rpc::ServiceUninstall&& r);
Json arm(Tolvet& t, rpc::Diagnostics&& r);

}  // namespace tolvet::dispatch
