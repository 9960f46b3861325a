#include "dispatch/terminal.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::TerminalLog&&) { not_available("terminal_log"); }
Json arm(Tolvet&, rpc::TerminalRun&&) { not_available("terminal_run"); }
Json arm(Tolvet& t, rpc::Ledger&&) { return Json(t.db()->ledger_today()); }

}  // namespace tolvet::dispatch
