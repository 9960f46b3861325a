#pragma once

#include <atomic>
#include <cstdint>

namespace tolvet::sandbox {

// The port the phone bridge listens on: 0 until it has bound its socket, then that port. Commands
// run by agents are kept away from it.
inline std::atomic<std::uint16_t> WENDLE_PORT{0};

}  // namespace tolvet::sandbox
