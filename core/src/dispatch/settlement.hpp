#pragma once

// Settlement and save requests, and the snapshot of the whole interface state.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Snapshot&& r);
Json arm(Tolvet& t, rpc::FoundTolvet&& r);
Json arm(Tolvet& t, rpc::RenameTolvet&& r);
Json arm(Tolvet& t, rpc::SelectTolvet&& r);
Json arm(Tolvet& t, rpc::Save&& r);
Json arm(Tolvet& t, rpc::Saves&& r);
Json arm(Tolvet& t, rpc::SaveShare&& r);
Json arm(Tolvet& t, rpc::Load&& r);

}  // namespace tolvet::dispatch
