/*
 * Declares one arm overload per trade request, so the request's type alone picks the function that
 * answers it.
 */
#pragma once

// Trade with friends requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Trading&& r);
Json arm(Tolvet& t, rpc::TradeLink&& r);
Json arm(Tolvet& t, rpc::TradeFromLink&& r);
Json arm(Tolvet& t, rpc::TradeOffer&& r);
Json arm(Tolvet& t, rpc::TradeAccept&& r);
Json arm(Tolvet& t, rpc::TradeAnswer&& r);

}  // namespace tolvet::dispatch
