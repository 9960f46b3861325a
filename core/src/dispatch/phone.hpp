#pragma once

// Phone requests: pairing, devices, passkeys and web push.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Devices&& r);
Json arm(Tolvet& t, rpc::PairStart&& r);
Json arm(Tolvet& t, rpc::RevokeDevice&& r);
Json arm(Tolvet& t, rpc::PasskeyReset&& r);
Json arm(Tolvet& t, rpc::PushKey&& r);
Json arm(Tolvet& t, rpc::PushSubscribe&& r);
Json arm(Tolvet& t, rpc::PushUnsubscribe&& r);
Json arm(Tolvet& t, rpc::PushTest&& r);

}  // namespace tolvet::dispatch
