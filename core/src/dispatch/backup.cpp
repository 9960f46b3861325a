#include "dispatch/backup.hpp"

#include "cloud/backup.hpp"
#include "desktop/file_chooser.hpp"
#include "store/db.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Refuses at once a destination that is taken, or whose folder is not there; the export itself
// never replaces a file, also one that appears while the archive is being written.
void check_free(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) throw Error("there's already a file at " + path.string());
  int err = errno;
  if (err == ENOENT) {
    const std::filesystem::path folder = path.parent_path();
    if (::stat(folder.c_str(), &st) != 0)
      err = errno;
    else if (!S_ISDIR(st.st_mode))
      err = ENOTDIR;
    else
      return;
  }
  throw Error("can't write " + path.string(), {std::strerror(err)}, err);
}

}  // namespace

Json arm(Tolvet& t, rpc::ChooseBackupFile&&, std::stop_token gone) {
  platform::FileChoice choice;
  choice.title = "Choose a Wendle backup (.wendle)";
  choice.filter_name = "Wendle backups";
  choice.patterns = {"*.wendle", "*.zip"};
  // Where "Export village" writes; made here when nothing was exported yet, so the chooser opens
  // in it all the same.
  choice.folder = backups_dir(t.paths().database);
  std::error_code made;
  std::filesystem::create_directories(choice.folder, made);
  if (made) choice.folder.clear();
  choice.stop = std::move(gone);
  std::optional<std::filesystem::path> chosen;
  try {
    chosen = t.hooks().choose_file(choice);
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
    // A path named by the caller: only a whole one, and never over a file that is there.
    path = *r.path;
    if (!path.is_absolute()) throw Error("the backup path must be absolute: " + path.string());
  } else {
    const auto folder = backups_dir(t.paths().database);
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    path = folder / archive_name();
  }
  check_free(path);
  const BackupInfo info = t.export_backup(path);
  return Json{{"path", path.string()}, {"backup", backup::info_json(info)}};
}

Json arm(Tolvet&, rpc::ReadBackup&& r) { return backup::info_json(backup::read_manifest(r.path)); }

Json arm(Tolvet& t, rpc::RestoreBackup&& r) {
  BackupInfo info = t.stage_restore(r.path);
  return Json{{"backup", backup::info_json(info)}, {"restart_needed", true}};
}

}  // namespace tolvet::dispatch
