#include "dispatch/terminal.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::TerminalLog&&) { not_available("terminal_log"); }
Json arm(Tolvet&, rpc::TerminalRun&&) { not_available("terminal_run"); }
Json arm(Tolvet&, rpc::Ledger&&) { not_available("ledger"); }

}  // namespace tolvet::dispatch
