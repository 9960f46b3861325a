#pragma once

// Settlement and save requests, and the snapshot of the whole interface state.

#include "dispatch/arm.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tolvet::dispatch {

// Where the next settlement stands on the world map when `settlements` exist: on a golden-angle
// spiral, pushed outward (up to radius 400) off the river band that runs along z near x = 64.
std::pair<double, double> founding_spot(std::size_t settlements);

// A random landscape seed from 1 to 999999.
std::int64_t new_landscape_seed();

Json arm(Tolvet& t, rpc::Snapshot&& r);
Json arm(Tolvet& t, rpc::FoundTolvet&& r);
Json arm(Tolvet& t, rpc::RenameTolvet&& r);
Json arm(Tolvet& t, rpc::SelectTolvet&& r);
Json arm(Tolvet& t, rpc::Save&& r);
Json arm(Tolvet& t, rpc::Saves&& r);
Json arm(Tolvet& t, rpc::SaveShare&& r);
Json arm(Tolvet& t, rpc::Load&& r);

}  // namespace tolvet::dispatch
