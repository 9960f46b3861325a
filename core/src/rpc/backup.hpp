#pragma once

#include "rpc/member.hpp"
#include "base/secret.hpp"

#include <optional>
#include <string>

// Backup and cloud requests.
namespace tolvet::rpc {

struct ChooseBackupFile {};

struct CloudBackupEnable {};

struct CloudBackupStatus {};

struct CloudBackupNow {};

struct CloudBackupDisable {};

struct CloudBackupRestore {
  Secret code;  // the recovery code shown when the cloud backup was turned on
  static constexpr auto fields() { return std::tuple{member("code", &CloudBackupRestore::code)}; }
};

struct DismissRecovery {};

struct ExportBackup {
  std::optional<std::string> path;  // none: a time-stamped archive in the backups folder
  static constexpr auto fields() { return std::tuple{member("path", &ExportBackup::path)}; }
};

struct ReadBackup {
  std::string path;
  static constexpr auto fields() { return std::tuple{member("path", &ReadBackup::path)}; }
};

struct RestoreBackup {
  std::string path;
  static constexpr auto fields() { return std::tuple{member("path", &RestoreBackup::path)}; }
};

struct CloudRegister {
  Secret invite;
  static constexpr auto fields() { return std::tuple{member("invite", &CloudRegister::invite)}; }
};

struct CloudLeave {};

}  // namespace tolvet::rpc
