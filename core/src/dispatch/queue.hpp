#pragma once

// Queue and paused work requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::ResumePaused&& r);
Json arm(Tolvet& t, rpc::QueueAdd&& r);
Json arm(Tolvet& t, rpc::Queue&& r);
Json arm(Tolvet& t, rpc::QueueEdit&& r);
Json arm(Tolvet& t, rpc::QueueCancel&& r);

}  // namespace tolvet::dispatch
