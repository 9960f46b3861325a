#pragma once

#include "engine/engine.hpp"

namespace tolvet::village {

// Puts the village world's reads into the engine's hooks: each settlement's village view and the
// catalogue tables the interface is sent.
void install(EngineHooks& hooks);

}  // namespace tolvet::village
