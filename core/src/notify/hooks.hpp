#pragma once

// The engine's side of phone notices: a new petition told to every phone with notices on.

#include "engine/engine.hpp"

#include <functional>

namespace tolvet::notify {

// Runs a delivery off the filing thread (default: a thread of its own, not waited for).
using Spawn = std::function<void(std::function<void()>)>;

// Tells the phones about a new petition unless quiet hours are on: reads the targets and the
// petition's task, then hands the send to `spawn` and returns; never fails.
void notify_phones(const Tolvet& t, const Petition& p, const Spawn& spawn);

// Fills `notify_phones`.
void install(EngineHooks& h, Spawn spawn = {});

}  // namespace tolvet::notify
