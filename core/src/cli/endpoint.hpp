#pragma once

// The local MCP endpoint's HTTP side: POST "http://127.0.0.1:{port}/mcp" on the engine's local
// servers' Asio context, one thread per request while it runs.

#include "engine/engine.hpp"

#include <chrono>
#include <cstdint>

namespace tolvet::claude_code {

// Bounds of one exchange.
inline constexpr std::size_t kMcpBodyMax = 8u << 20;
inline constexpr std::size_t kMcpHeaderMax = 64u << 10;
// How long a client may take to send a whole request, and how long an idle connection is kept.
inline constexpr std::chrono::seconds kMcpReadDeadline{30};

// Binds 127.0.0.1 on a port the system picks and serves "/mcp" there until the engine shuts down;
// answers the port. Throws `Error` with the bind error, or "could not resolve to any address".
std::uint16_t start_endpoint(const Tolvet& engine);

}  // namespace tolvet::claude_code
