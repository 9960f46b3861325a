#include "dispatch/settlement.hpp"

#include "dispatch/snapshot.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Snapshot&&) { return snapshot(t); }
Json arm(Tolvet&, rpc::FoundTolvet&&) { not_available("found_tolvet"); }
Json arm(Tolvet&, rpc::RenameTolvet&&) { not_available("rename_tolvet"); }
Json arm(Tolvet&, rpc::SelectTolvet&&) { not_available("select_tolvet"); }
Json arm(Tolvet&, rpc::Save&&) { not_available("save"); }
Json arm(Tolvet&, rpc::Saves&&) { not_available("saves"); }
Json arm(Tolvet&, rpc::SaveShare&&) { not_available("save_share"); }
Json arm(Tolvet&, rpc::Load&&) { not_available("load"); }

}  // namespace tolvet::dispatch
