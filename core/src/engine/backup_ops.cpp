// The engine's side of backups: exporting under the database lock, and staging a restore.
#include "engine/engine.hpp"

#include "backup/backup.hpp"
#include "backup/export.hpp"
#include "backup/files.hpp"

namespace tolvet {

namespace fs = std::filesystem;

namespace {

BackupInfo export_from(Tolvet& t, const fs::path& destination, bool workspaces, backup::Replace replace) {
  // The archive reads the whole data home, where start-up's daily copy may still be being written.
  t.wait_for_daily_copy();
  backup::ExportSource source;
  source.home = t.paths().home;
  source.settings = t.paths().settings;
  // The lock is held for the copy and for each read only; compressing runs without it.
  source.copy_database = [&t](const fs::path& copy) { t.db()->save_to(copy); };
  source.villages = [&t] {
    std::vector<std::string> names;
    for (const TolvetRow& row : t.db()->tolvets()) names.push_back(row.name);
    return names;
  };
  source.agents = [&t] { return static_cast<std::uint64_t>(t.db()->agents(false).size()); };
  return backup::export_archive(source, destination, workspaces, replace);
}

}  // namespace

// A new archive: a file at the destination, also one that appears meanwhile, fails the export with
// "there's already a file at <destination>".
BackupInfo Tolvet::export_backup(const fs::path& destination) {
  return export_from(*this, destination, true, backup::Replace::no);
}

// An archive that replaces a file at the destination in one step.
BackupInfo Tolvet::export_backup_with(const fs::path& destination, bool workspaces) {
  return export_from(*this, destination, workspaces, backup::Replace::yes);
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
