#include "cloud/tunnel.hpp"

#include <csignal>
#include <sys/types.h>

namespace tolvet::cloud {

std::atomic<std::uint32_t> TUNNEL_PID{0};

void kill_tunnel_now() {
  const std::uint32_t pid = TUNNEL_PID.exchange(0);
  if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace tolvet::cloud
