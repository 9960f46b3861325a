#pragma once

// What a confined command's own network may reach of this machine.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvet::platform {

// This machine's own IPv4 addresses but the loopback's, as dotted text ("192.0.2.2").
std::vector<std::string> own_addresses();

// Closes each of `addresses` in the network namespace of process `inner` (bubblewrap's first process
// of a run), before its command starts: a route that refuses them ("prohibit"), so that a connection
// to this machine's services through its own address fails as one to its loopback does. Made from a
// child that joins the run's namespaces (its user namespace first, where the run has one); the
// command, which holds no capability there, cannot take the routes away. Throws `SandboxError`.
void close_addresses(pid_t inner, const std::vector<std::string>& addresses);

}  // namespace tolvet::platform
