// The engine's side of backups: exporting under the database lock, and staging a restore.
#include "engine/engine.hpp"

#include "backup/backup.hpp"
#include "backup/files.hpp"

namespace tolvet {

namespace fs = std::filesystem;

BackupInfo Tolvet::export_backup(const fs::path& destination) { return export_backup_with(destination, true); }

BackupInfo Tolvet::export_backup_with(const fs::path& destination, bool workspaces) {
  // The archive reads the whole data home, where start-up's daily copy may still be being written.
  wait_for_daily_copy();
  backup::ExportSource source;
  source.home = paths().home;
  source.settings = paths().settings;
  // The lock is held for the copy and for each read only; compressing runs without it.
  source.copy_database = [this](const fs::path& copy) { db()->save_to(copy); };
  source.villages = [this] {
    std::vector<std::string> names;
    for (const TolvetRow& t : db()->tolvets()) names.push_back(t.name);
    return names;
  };
  source.agents = [this] { return static_cast<std::uint64_t>(db()->agents(false).size()); };
  return backup::export_archive(source, destination, workspaces);
}

BackupInfo Tolvet::stage_restore(const fs::path& archive) {
  BackupInfo info = backup::read_manifest(archive);
  const fs::path& home = paths().home;
  const fs::path pending = backup::pending_dir(home);
  const fs::path staging = backup::staging_dir(home);
  std::error_code ec;
  fs::remove_all(pending, ec);
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) throw backup::fs_error(ec);

  backup::unpack_archive(archive, staging);
  backup::check_staged_database(staging / "tolvet.sqlite");

  export_backup_with(backups_dir(paths().database) / ("before-restore-" + backup::stamp() + ".wendle"), true);

  fs::rename(staging, pending, ec);
  if (ec) throw backup::fs_error(ec);
  return info;
}

}  // namespace tolvet
