#include "dispatch/backup.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::ChooseBackupFile&&) { not_available("choose_backup_file"); }
Json arm(Tolvet&, rpc::CloudBackupEnable&&) { not_available("cloud_backup_enable"); }
Json arm(Tolvet&, rpc::CloudBackupStatus&&) { not_available("cloud_backup_status"); }
Json arm(Tolvet&, rpc::CloudBackupNow&&) { not_available("cloud_backup_now"); }
Json arm(Tolvet&, rpc::CloudBackupDisable&&) { not_available("cloud_backup_disable"); }
Json arm(Tolvet&, rpc::CloudBackupRestore&&) { not_available("cloud_backup_restore"); }
Json arm(Tolvet&, rpc::DismissRecovery&&) { not_available("dismiss_recovery"); }
Json arm(Tolvet&, rpc::ExportBackup&&) { not_available("export_backup"); }
Json arm(Tolvet&, rpc::ReadBackup&&) { not_available("read_backup"); }
Json arm(Tolvet&, rpc::RestoreBackup&&) { not_available("restore_backup"); }

}  // namespace tolvet::dispatch
