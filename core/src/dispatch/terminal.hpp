#pragma once

// Terminal and ledger requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::TerminalLog&& r);
Json arm(Tolvet& t, rpc::TerminalRun&& r);
Json arm(Tolvet& t, rpc::Ledger&& r);

}  // namespace tolvet::dispatch
