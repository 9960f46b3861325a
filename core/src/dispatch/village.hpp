#pragma once

// Village requests: building, making, stock, flocks, crops, festivals, outings, charters, carts and growth.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Build&& r);
Json arm(Tolvet& t, rpc::Make&& r);
Json arm(Tolvet& t, rpc::Contribute&& r);
Json arm(Tolvet& t, rpc::Withdraw&& r);
Json arm(Tolvet& t, rpc::Craft&& r);
Json arm(Tolvet& t, rpc::FeedFlock&& r);
Json arm(Tolvet& t, rpc::FlockAuto&& r);
Json arm(Tolvet& t, rpc::PatchPlan&& r);
Json arm(Tolvet& t, rpc::Festival&& r);
Json arm(Tolvet& t, rpc::EndFestival&& r);
Json arm(Tolvet& t, rpc::Outing&& r);
Json arm(Tolvet& t, rpc::Charter&& r);
Json arm(Tolvet& t, rpc::SendCart&& r);
Json arm(Tolvet& t, rpc::Growth&& r);

}  // namespace tolvet::dispatch
