#pragma once

// The request channel seen from the engine: one decoded request in, one JSON value out.

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "rpc/rpc.hpp"

namespace tolvet::dispatch {

// Runs one decoded request against the engine on the caller's thread and answers one JSON value
// (every object sorted by member name; non-finite numbers as null). Throws tolvet::Error; callers
// show `Error::text()` (the message and its causes joined by ": ").
Json rpc(Tolvet engine, rpc::Rpc request);

// Decodes `request` and runs it. A request that cannot be decoded throws Error("bad request: " +
// the decoder's message) with no causes.
Json rpc_json(Tolvet engine, const Json& request);

}  // namespace tolvet::dispatch
