#pragma once

// What a confined command's own network may reach of this machine.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvet::platform {

// This machine's own IPv4 addresses but the loopback's, as dotted text ("192.0.2.2").
std::vector<std::string> own_addresses();

// Why slirp4netns can make no network device here for this account, which it opens the device
// `tun` (/dev/net/tun) to do: the device missing or closed to the account ("/dev/net/tun:
// Permission denied"); none when it opens, or when what failed passes (descriptors run short).
std::optional<std::string> network_unavailable(const std::filesystem::path& tun);

// Closes each of `addresses` in the network namespace of process `inner` (bubblewrap's first process
// of a run), before its command starts: a route that refuses them ("prohibit"), so that a connection
// to this machine's services through its own address fails as one to its loopback does. Made from a
// child that joins the run's network namespace (through the user namespace that owns it, where the
// run has one); the command, which holds no capability there, cannot take the routes away. Throws
// `SandboxError`.
void close_addresses(pid_t inner, const std::vector<std::string>& addresses);

}  // namespace tolvet::platform
