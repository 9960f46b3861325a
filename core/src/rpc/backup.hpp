#pragma once

// Backup and cloud requests.
namespace tolvet::rpc {

struct ChooseBackupFile {};

struct CloudBackupEnable {};

struct CloudBackupStatus {};

struct CloudBackupNow {};

struct CloudBackupDisable {};

struct CloudBackupRestore {
  static constexpr bool kPending = true;
};

struct DismissRecovery {};

struct ExportBackup {
  static constexpr bool kPending = true;
};

struct ReadBackup {
  static constexpr bool kPending = true;
};

struct RestoreBackup {
  static constexpr bool kPending = true;
};

struct CloudRegister {
  static constexpr bool kPending = true;
};

struct CloudLeave {};

}  // namespace tolvet::rpc
