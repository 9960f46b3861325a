#pragma once

// The engine's cloud neighbours: the tunnel of the phone address and the clock's hourly steps (the
// usage ping on tick 1 and every 180th after, the cloud backup check on tick 3 and every 180th after).

#include "cloud/tunnel.hpp"
#include "cloud/usage.hpp"
#include "engine/engine.hpp"

#include <cstdint>

namespace tolvet::cloud {

// What the hooks run with; the program's own by default, fakes in tests.
struct CloudOptions {
  // The tunnel task's finder, clocks and voice; its token, pid file and log folder come from the engine.
  TunnelSetup tunnel;
  // Where "tunnel.log" goes (default: the logs folder).
  std::filesystem::path log_dir;
  usage::EnvView env = usage::process_env;
  // The clock steps (default: the usage ping and the cloud backup check).
  std::function<void(const Tolvet&)> usage_step;
  std::function<void(const Tolvet&)> backup_step;
};

// Whether a clock tick runs the usage step and the backup check.
bool usage_tick(std::uint64_t tick);
bool backup_tick(std::uint64_t tick);

// Fills `start_tunnel`, `stop_tunnel` and `clock_steps`.
void install(EngineHooks& h, CloudOptions options = {});

}  // namespace tolvet::cloud
