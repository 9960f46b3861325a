#include "dispatch/petitions.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::Answer&&) { not_available("answer"); }
Json arm(Tolvet&, rpc::StopAll&&) { not_available("stop_all"); }
Json arm(Tolvet&, rpc::RaiseToday&&) { not_available("raise_today"); }

}  // namespace tolvet::dispatch
