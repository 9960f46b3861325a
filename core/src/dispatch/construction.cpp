#include "dispatch/construction.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::ChooseConstruction&&) { not_available("choose_construction"); }
Json arm(Tolvet&, rpc::ContributeConstruction&&) { not_available("contribute_construction"); }
Json arm(Tolvet&, rpc::AbandonConstruction&&) { not_available("abandon_construction"); }
Json arm(Tolvet&, rpc::PlaceConstruction&&) { not_available("place_construction"); }
Json arm(Tolvet&, rpc::Relocate&&) { not_available("relocate"); }
Json arm(Tolvet&, rpc::PlaceCottage&&) { not_available("place_cottage"); }
Json arm(Tolvet&, rpc::Dismantle&&) { not_available("dismantle"); }
Json arm(Tolvet&, rpc::SetReserve&&) { not_available("set_reserve"); }
Json arm(Tolvet&, rpc::PlaceExisting&&) { not_available("place_existing"); }
Json arm(Tolvet&, rpc::SetTerrainZones&&) { not_available("set_terrain_zones"); }
Json arm(Tolvet&, rpc::NewLandscape&&) { not_available("new_landscape"); }
Json arm(Tolvet&, rpc::Plans&&) { not_available("plans"); }
Json arm(Tolvet&, rpc::PlanAdd&&) { not_available("plan_add"); }
Json arm(Tolvet&, rpc::PlanApprove&&) { not_available("plan_approve"); }
Json arm(Tolvet&, rpc::PlanDrop&&) { not_available("plan_drop"); }

}  // namespace tolvet::dispatch
