#pragma once

// Terminal and ledger requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

// The terminal's lines, oldest first, each with its members in their own order.
OJson terminal_log(const Tolvet& t);
// Runs the person's own command and answers its finished line.
TermLine terminal_run(Tolvet& t, rpc::TerminalRun&& r);

Json arm(Tolvet& t, rpc::TerminalLog&& r);
Json arm(Tolvet& t, rpc::TerminalRun&& r);
Json arm(Tolvet& t, rpc::Ledger&& r);

}  // namespace tolvet::dispatch
