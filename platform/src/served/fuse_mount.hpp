#pragma once

// Mounting a FUSE file system through Debian's setuid fusermount3 (as an ordinary account, and as root
// for its watch), and taking one off. fusermount3 makes the mount and hands back the open device, from which the file system is
// then served; it is started as vfork starts a process, never copying this one (which libfuse's own
// mounting does, at a cost that grows with the program).
//
// fusermount3's own watch for a program that dies ("auto_unmount") is asked for by root alone: once
// the program has gone it opens the mount point as root (effective) and takes the mount off only where
// that fails as a mount whose server is gone does (ENOTCONN). The kernel lets into a mount open to one
// ordinary account alone (no allow_other) only a process whose real, effective and saved ids are all
// that account's, so the open is refused (EACCES) and the account's mount stays: fusermount3 3.14
// (Debian's) never looks as the account. allow_other, which would let root in, fusermount3 refuses an
// account unless /etc/fuse.conf allows it, and it would open the mount to every account. Root's it
// takes off however the program and its keeper end; an account's is taken off by the program's own
// keeper (`keeper`), and what a killed program left at its next start (`clear_served`).

#include <filesystem>
#include <string>

namespace tolvet::platform {

// A mount fusermount3 is making: started by `start_mount_as_account`, ended by `device` (or by its
// destructor, which takes off whatever it made and nobody took).
class AccountMount {
 public:
  AccountMount() = default;
  AccountMount(AccountMount&& o) noexcept;
  AccountMount& operator=(AccountMount&& o) noexcept;
  ~AccountMount();

  // Whether fusermount3 was started and not yet waited for.
  bool pending() const { return helper_ > 0; }
  // Waits for fusermount3: the device to serve the mount from, or -1 where the account cannot mount
  // one (no FUSE device open to it, fusermount3 missing or refusing). Once only. Where it watches the
  // program, it is left watching until this is destroyed, the mount taken off by then.
  int device();

 private:
  // Takes off what fusermount3 made, where nobody took it.
  void drop();

  friend AccountMount start_mount_as_account(const std::filesystem::path& at, const std::string& options,
                                             bool watch);
  std::filesystem::path at_;
  int helper_ = -1;  // fusermount3's pid
  int sock_ = -1;    // where it sends the device; held while it watches
  bool watch_ = false;
  int watcher_ = -1;  // fusermount3's pid, watching the program once the device is sent
};

// Starts fusermount3 mounting a FUSE file system at `at` with `options` (its "-o" list), and returns
// at once: nothing must look at `at` until the device is taken and served, or it waits on a server
// that is not there. Where `watch`, fusermount3 stays to take the mount off once this program has
// ended (auto_unmount): root's only (see above).
AccountMount start_mount_as_account(const std::filesystem::path& at, const std::string& options,
                                    bool watch = false);

// The same, waited for: the device, or -1.
int mount_as_account(const std::filesystem::path& at, const std::string& options);

// Takes a mount off lazily: directly as root, else through fusermount3.
void unmount(const std::filesystem::path& at);

}  // namespace tolvet::platform
