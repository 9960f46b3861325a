#pragma once

// Mounting a FUSE file system as an ordinary account, through Debian's setuid fusermount3, and taking
// one off. fusermount3 makes the mount and hands back the open device, from which the file system is
// then served; it is started as vfork starts a process, never copying this one (which libfuse's own
// mounting does, at a cost that grows with the program).
//
// fusermount3's own watch for a program that dies ("auto_unmount") is not asked for: it looks at the
// mount as root, which a mount open to its account alone refuses, so it never takes one off. What a
// killed program left is taken off at its next start instead (`clear_served`).

#include <filesystem>
#include <string>

namespace tolvet::platform {

// Mounts a FUSE file system at `at` with `options` (fusermount3's "-o" list) through fusermount3: the
// device to serve it from, or -1 where the account cannot mount one (no FUSE device open to it,
// fusermount3 missing or refusing).
int mount_as_account(const std::filesystem::path& at, const std::string& options);

// Takes a mount off lazily: directly as root, else through fusermount3.
void unmount(const std::filesystem::path& at);

}  // namespace tolvet::platform
