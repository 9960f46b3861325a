#pragma once

// The whole interface state in one document, as the operation "snapshot" answers it.

#include "base/json.hpp"
#include "engine/engine.hpp"

namespace tolvet::dispatch {

// Takes the snapshot (which also delivers arrived carts, settles due coin awards and writes the
// day's growth row). Throws tolvet::Error when any read fails; there is no partial document.
Json snapshot(Tolvet engine);

}  // namespace tolvet::dispatch
