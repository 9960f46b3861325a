#include "dispatch/backup.hpp"

#include "cloud/backup.hpp"
#include "file_chooser.hpp"
#include "store/db.hpp"

#include <ctime>

namespace tolvet::dispatch {

namespace {

// "Wendle-2025-01-31-093000.wendle": the local time of now.
std::string archive_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "Wendle-%Y-%m-%d-%H%M%S.wendle", &local);
  return buf;
}

}  // namespace

Json arm(Tolvet&, rpc::ChooseBackupFile&&) {
  platform::FileChoice choice;
  choice.title = "Choose a Wendle backup (.wendle)";
  choice.filter_name = "Wendle backups";
  choice.patterns = {"*.wendle", "*.zip"};
  std::optional<std::filesystem::path> chosen;
  try {
    chosen = platform::choose_file(choice);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return Json{{"path", chosen ? Json(chosen->string()) : Json(nullptr)}};
}

Json arm(Tolvet& t, rpc::CloudBackupEnable&&) { return Json{{"code", cloud_backup::enable(t)}}; }
Json arm(Tolvet& t, rpc::CloudBackupStatus&&) { return cloud_backup::status(t); }
Json arm(Tolvet& t, rpc::CloudBackupNow&&) { return cloud_backup::now(t); }
Json arm(Tolvet& t, rpc::CloudBackupDisable&&) { return cloud_backup::disable(t); }
Json arm(Tolvet& t, rpc::CloudBackupRestore&& r) { return cloud_backup::restore(t, r.code.expose()); }
Json arm(Tolvet& t, rpc::DismissRecovery&&) {
  t.db()->kv_del("recovered_from");
  return Json{{"ok", true}};
}

Json arm(Tolvet& t, rpc::ExportBackup&& r) {
  std::filesystem::path path;
  if (r.path) {
    path = *r.path;
  } else {
    const auto folder = backups_dir(t.paths().database);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    path = folder / archive_name();
  }
  BackupInfo info = t.export_backup(path);
  return Json{{"path", path.string()}, {"backup", backup::info_json(info)}};
}

Json arm(Tolvet&, rpc::ReadBackup&& r) { return backup::info_json(backup::read_manifest(r.path)); }

Json arm(Tolvet& t, rpc::RestoreBackup&& r) {
  BackupInfo info = t.stage_restore(r.path);
  return Json{{"backup", backup::info_json(info)}, {"restart_needed", true}};
}

}  // namespace tolvet::dispatch
