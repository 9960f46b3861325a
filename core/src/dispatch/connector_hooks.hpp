#pragma once

#include "connectors/providers.hpp"
#include "engine/engine.hpp"

#include <optional>

namespace tolvet::dispatch {

// The engine's connector hooks: each configured connector as the interface shows it, and the
// planning of an agent's write action.
void fill_connector_hooks(EngineHooks& hooks);

// The engine's broker settings in the sign-ins' form; none until this computer joined the service.
std::optional<oauth::Broker> engine_broker(Tolvet& t);

}  // namespace tolvet::dispatch
