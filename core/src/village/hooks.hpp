#pragma once

#include "engine/engine.hpp"

namespace tolvet::village {

// Puts the village world into the engine's hooks: each settlement's village view, pantry and the
// catalogue tables the interface is sent, the arrival of carts, the tick after each turn, the
// award for a prompt, building by catalogue id, the roads that messages wear, the construction
// under way and whether an agent's cottage is placed.
void install(EngineHooks& hooks);

}  // namespace tolvet::village
