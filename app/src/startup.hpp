#pragma once

// Start-up decisions of the desktop program that need no window: where a window goes when another
// process already runs the village, and the service address of a bridge.

#include "engine/instance_lock.hpp"

#include <cstdint>
#include <string>

namespace tolvet::app {

// "http://127.0.0.1:PORT/?client=1": the web interface of a bridge, talking over its socket.
std::string service_address(std::uint16_t port);

// The page shown when another process runs the village: its bridge when the port is known, else
// a plain page with the error's text (spaces sent as "%20") and what to do.
std::string already_running_target(const AlreadyRunning& e);

}  // namespace tolvet::app
