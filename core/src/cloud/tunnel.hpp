#pragma once

#include <atomic>
#include <cstdint>

namespace tolvet::cloud {

// The process id of the tunnel child this process started, 0 when none runs. The tunnel task sets
// it; `kill_tunnel_now` takes it.
extern std::atomic<std::uint32_t> TUNNEL_PID;

// Takes the tunnel's process id (leaving 0) and, when there was one, sends it SIGTERM. Used when
// the whole program quits or restarts; failures are ignored, and a second call sends nothing.
void kill_tunnel_now();

}  // namespace tolvet::cloud
