#include "dispatch/pace.hpp"

namespace tolvet::dispatch {

Pace pace(rpc::Op op) {
  using rpc::Op;
  switch (op) {
    // A provider's key check, up to 15 seconds.
    case Op::set_key:
    case Op::agent_key:
    // The maker's cloud service: friends, visits, trade, shared villages and the cloud backup.
    case Op::friend_code:
    case Op::friend_code_new:
    case Op::visit:
    case Op::ask_to_visit:
    case Op::visit_requests:
    case Op::answer_social:
    case Op::sign_guestbook:
    case Op::guestbook:
    case Op::friend_add:
    case Op::friend_remove:
    case Op::village_share:
    case Op::share_construction:
    case Op::live_host:
    case Op::live_visit:
    case Op::trading:
    case Op::trade_link:
    case Op::trade_from_link:
    case Op::trade_offer:
    case Op::trade_accept:
    case Op::trade_answer:
    case Op::cloud_register:
    case Op::cloud_leave:
    case Op::cloud_backup_now:
    case Op::cloud_backup_disable:
    case Op::cloud_backup_restore:
    // The phones' push services.
    case Op::push_test:
    // Converters and OCR, the sandboxed terminal, systemctl, programs that open files, terminals
    // and the browser, and the file chooser the person answers.
    case Op::attach:
    case Op::terminal_run:
    case Op::service_status:
    case Op::service_install:
    case Op::service_uninstall:
    case Op::account_sign_in:
    case Op::account_connect:
    case Op::connector_sign_in:
    case Op::open_file:
    case Op::choose_backup_file:
    // Whole files, folders and archives: up to 25 MB read and encoded, a workspace walked, a
    // settlement or the whole store written or read.
    case Op::attachment_file:
    case Op::workspace_file:
    case Op::workspace_files:
    case Op::save_share:
    case Op::save:
    case Op::load:
    case Op::export_backup:
    case Op::read_backup:
    case Op::restore_backup:
    case Op::diagnostics:
      return Pace::slow;
    default:
      return Pace::quick;
  }
}

Pace pace(std::string_view op) {
  const auto named = rpc::op_named(op);
  return named ? pace(*named) : Pace::quick;
}

}  // namespace tolvet::dispatch
