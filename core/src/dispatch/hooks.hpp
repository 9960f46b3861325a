#pragma once

#include "engine/engine.hpp"

namespace tolvet::dispatch {

// Puts into `hooks` the parts of the running program that are built above the engine (the village
// world, attachments and each chat's model, the standing allow rules, ...). Every program that opens the engine for a person (the
// desktop window, the interface test server) opens it with these.
void install_program_hooks(EngineHooks& hooks);

// Lets the settings view show the coding-agent programs' accounts (installed, signed in, note);
// `install_program_hooks` does it too. The view shows the last known status, asked again in the
// background when a view finds it older than `refresh_every` (settings/neighbours.hpp).
void install_account_view(std::chrono::milliseconds refresh_every = std::chrono::seconds(10));

}  // namespace tolvet::dispatch
