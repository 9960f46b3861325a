#include "dispatch/snapshot.hpp"

#include "base/error.hpp"

namespace tolvet::dispatch {

Json snapshot(Tolvet) { throw Error("snapshot is not available yet"); }

}  // namespace tolvet::dispatch
