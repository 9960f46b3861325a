#pragma once

// Looking for the sockets of a place before a run is shown it: a server listening there answers a
// confined command whatever the mount it sees the socket through (a read-only bind keeps a socket
// open to connect to).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace tolvet::platform {

// Whether `p` is a socket or a folder that holds one at any depth (its links never followed), or
// cannot be looked through: it cannot be read, or holds more entries than are looked at.
//
// A look through a folder is kept with the stamp of every folder it listed, each taken before its
// listing, and given again while they all stand as they were (a socket made, removed or renamed in
// one, or a folder made or taken away, changes its folder's): the program folders of a run's search
// path are looked at for every run, and seldom change. A look that listed a folder changed within
// the last moment before (`settled`) is made again next time. Safe to call from any thread.
bool holds_a_socket(const std::filesystem::path& p);

// The looks through `p` that `holds_a_socket` has made, rather than given again, in this process.
std::uint64_t socket_looks(const std::filesystem::path& p);

// Replaces the wall clock the kept looks are judged settled by (tests only); an empty one puts the
// system's back.
void set_socket_looks_clock(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace tolvet::platform
