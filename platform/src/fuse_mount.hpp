#pragma once

// Mounting a FUSE file system as an ordinary account, through Debian's setuid fusermount3, and taking
// one off. The mount is made by fusermount3, which hands back the open device; it then stays,
// watching a socket of this program's, and once that socket closes takes the mount off if nothing
// serves it any more: when this program died, however it died. The mount's owner takes it off itself
// (`unmount`) before it lets fusermount3 go.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvet::platform {

// A mount fusermount3 made for this account.
struct AccountMount {
  int device = -1;    // the FUSE device the file system is served from
  int watch = -1;     // this program's end of the socket fusermount3 watches
  pid_t helper = -1;  // fusermount3, waiting for `watch` to close
};

// Mounts a FUSE file system at `at` with `options` (fusermount3's "-o" list) through fusermount3,
// started without copying this process; none where the account cannot mount one (no FUSE device open
// to it, fusermount3 missing or refusing).
std::optional<AccountMount> mount_as_account(const std::filesystem::path& at, const std::string& options);

// Lets fusermount3 go: it ends, leaving a mount this program still serves as it is.
void let_go(AccountMount& mount);

// Waits for fusermount3 to have ended, once it was let go.
void reap(AccountMount& mount);

// Takes a mount off lazily: directly as root, else through fusermount3.
void unmount(const std::filesystem::path& at);

}  // namespace tolvet::platform
