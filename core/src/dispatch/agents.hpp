#pragma once

// Agent requests: creating, changing, merging and removing agents, their notes and the library.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::CreateAgent&& r);
Json arm(Tolvet& t, rpc::RemoveAgent&& r);
Json arm(Tolvet& t, rpc::MergePreview&& r);
Json arm(Tolvet& t, rpc::UpdateAgent&& r);
Json arm(Tolvet& t, rpc::Library&& r);
Json arm(Tolvet& t, rpc::MergeAgents&& r);
Json arm(Tolvet& t, rpc::Notes&& r);
Json arm(Tolvet& t, rpc::SetNotes&& r);

}  // namespace tolvet::dispatch
