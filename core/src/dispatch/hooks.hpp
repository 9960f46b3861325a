#pragma once

#include "engine/engine.hpp"

namespace tolvet::dispatch {

// Puts into `hooks` the parts of the running program that are built above the engine (the village
// world, attachments and each chat's model, the standing allow rules, ...). Every program that opens the engine for a person (the
// desktop window, the interface test server) opens it with these.
void install_program_hooks(EngineHooks& hooks);

}  // namespace tolvet::dispatch
