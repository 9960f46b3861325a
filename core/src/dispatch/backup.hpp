#pragma once

// Backup requests, local and cloud.

#include "dispatch/arm.hpp"

#include <stop_token>

namespace tolvet::dispatch {

// The chooser opens in the backups folder, where exports go, and closes when `gone` stops (the
// page that asked has gone).
Json arm(Tolvet& t, rpc::ChooseBackupFile&& r, std::stop_token gone);
Json arm(Tolvet& t, rpc::CloudBackupEnable&& r);
Json arm(Tolvet& t, rpc::CloudBackupStatus&& r);
Json arm(Tolvet& t, rpc::CloudBackupNow&& r);
Json arm(Tolvet& t, rpc::CloudBackupDisable&& r);
Json arm(Tolvet& t, rpc::CloudBackupRestore&& r);
Json arm(Tolvet& t, rpc::DismissRecovery&& r);
Json arm(Tolvet& t, rpc::ExportBackup&& r);
Json arm(Tolvet& t, rpc::ReadBackup&& r);
Json arm(Tolvet& t, rpc::RestoreBackup&& r);

}  // namespace tolvet::dispatch
