#pragma once

#include "engine/engine.hpp"

namespace tolvet::dispatch {

// Puts into `hooks` the parts of the running program that are built above the engine (the village
// world, attachments and each chat's model, the standing allow rules, ...). Every program that opens the engine for a person (the
// desktop window, the interface test server) opens it with these.
void install_program_hooks(EngineHooks& hooks);

// Lets the settings view show the coding-agent programs' accounts (installed, signed in, note);
// `install_program_hooks` does it too. The view waits up to `wait` for a check, then shows the last
// known status while the check goes on.
void install_account_view(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

}  // namespace tolvet::dispatch
