/*
 * Declares the overloads through which construction and plan requests are dispatched by their
 * type. Adding a request means adding both its declaration here and its definition, or the call
 * finds no match or fails to link.
 */
#pragma once

// Construction, placement, terrain, landscape and plan requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::ChooseConstruction&& r);
Json arm(Tolvet& t, rpc::ContributeConstruction&& r);
Json arm(Tolvet& t, rpc::AbandonConstruction&& r);
Json arm(Tolvet& t, rpc::PlaceConstruction&& r);
Json arm(Tolvet& t, rpc::Relocate&& r);
Json arm(Tolvet& t, rpc::PlaceCottage&& r);
Json arm(Tolvet& t, rpc::Dismantle&& r);
Json arm(Tolvet& t, rpc::SetReserve&& r);
Json arm(Tolvet& t, rpc::PlaceExisting&& r);
Json arm(Tolvet& t, rpc::SetTerrainZones&& r);
Json arm(Tolvet& t, rpc::NewLandscape&& r);
Json arm(Tolvet& t, rpc::Plans&& r);
Json arm(Tolvet& t, rpc::PlanAdd&& r);
Json arm(Tolvet& t, rpc::PlanApprove&& r);
Json arm(Tolvet& t, rpc::PlanDrop&& r);

}  // namespace tolvet::dispatch
