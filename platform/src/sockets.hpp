#pragma once

// Looking for the sockets of a place before a run is shown it: a server listening there answers a
// confined command whatever the mount it sees the socket through (a read-only bind keeps a socket
// open to connect to).

#include <filesystem>

namespace tolvet::platform {

// Whether `p` is a socket or a folder that holds one at any depth (its links never followed), or
// cannot be looked through: it cannot be read, or holds more entries than are looked at.
bool holds_a_socket(const std::filesystem::path& p);

}  // namespace tolvet::platform
