#include "dispatch/village.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::Build&&) { not_available("build"); }
Json arm(Tolvet&, rpc::Make&&) { not_available("make"); }
Json arm(Tolvet&, rpc::Contribute&&) { not_available("contribute"); }
Json arm(Tolvet&, rpc::Withdraw&&) { not_available("withdraw"); }
Json arm(Tolvet&, rpc::Craft&&) { not_available("craft"); }
Json arm(Tolvet&, rpc::FeedFlock&&) { not_available("feed_flock"); }
Json arm(Tolvet&, rpc::FlockAuto&&) { not_available("flock_auto"); }
Json arm(Tolvet&, rpc::PatchPlan&&) { not_available("patch_plan"); }
Json arm(Tolvet&, rpc::Festival&&) { not_available("festival"); }
Json arm(Tolvet&, rpc::EndFestival&&) { not_available("end_festival"); }
Json arm(Tolvet&, rpc::Outing&&) { not_available("outing"); }
Json arm(Tolvet&, rpc::Charter&&) { not_available("charter"); }
Json arm(Tolvet&, rpc::SendCart&&) { not_available("send_cart"); }
Json arm(Tolvet&, rpc::Growth&&) { not_available("growth"); }

}  // namespace tolvet::dispatch
