/*
 * Fills in the defaults the caller left open and puts the tunnel and clock hooks into the engine.
 * The hooks share one tunnel slot and one constant copy of the options, and get the engine passed
 * in on each call.
 */
#include "cloud/hooks.hpp"

#include "cloud/backup.hpp"
#include "cloud/locate.hpp"
#include "cloud/strays.hpp"
#include "desktop/user_service.hpp"

#include <memory>

namespace tolvet::cloud {

// Ticks 1, 181 and 361 run the usage step, ticks 3, 183 and 363 the backup check, so the two don't
// share a tick.
bool usage_tick(std::uint64_t tick) { return tick % 180 == 1; }
bool backup_tick(std::uint64_t tick) { return tick % 180 == 3; }

void install(EngineHooks& h, CloudOptions options) {
  if (!options.tunnel.find) options.tunnel.find = [] { return cloudflared(); };
  if (options.log_dir.empty()) options.log_dir = platform::service::log_dir();
  if (!options.usage_step) {
    // `env` is copied into the closure because `options` itself is moved away below.
    options.usage_step = [env = options.env](const Tolvet& t) { usage::step(t, env); };
  }
  if (!options.backup_step) options.backup_step = [](const Tolvet& t) { cloud_backup::scheduled(t); };

  // The slot lives as long as the engine's hooks; the task holds no engine handle.
  auto slot = std::make_shared<TunnelSlot>();
  auto shared = std::make_shared<const CloudOptions>(std::move(options));

  h.start_tunnel = [slot, shared](const Tolvet& engine) {
    Tolvet t = engine;
    Settings s = t.settings();
    if (s.cloud.tunnel_token.empty()) return;
    // Settings are read on each start, so a token stored after `install` is picked up. Without a
    // token the hook returns before touching the slot.
    slot->stop();
    TunnelSetup setup = shared->tunnel;
    setup.token = s.cloud.tunnel_token;
    setup.pid_file = t.paths().home / "tunnel.pid";
    setup.log_dir = shared->log_dir;
    if (auto program = setup.find()) {
      std::size_t n = reap_stray_tunnels(*program, setup.pid_file);
      if (n > 0) setup.say("[tunnel] stopped " + std::to_string(n) + " left over from an earlier run");
    }
    slot->start(std::move(setup));
  };
  h.stop_tunnel = [slot](const Tolvet&) { slot->stop(); };
  // The steps the other modules put in stay.
  h.clock_steps = [shared, before = h.clock_steps](const Tolvet& t, std::uint64_t tick) {
    if (before) before(t, tick);
    if (usage_tick(tick)) shared->usage_step(t);
    if (backup_tick(tick)) shared->backup_step(t);
  };
}

}  // namespace tolvet::cloud
