#include "dispatch/cloud.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::CloudRegister&&) { not_available("cloud_register"); }
Json arm(Tolvet&, rpc::CloudLeave&&) { not_available("cloud_leave"); }

}  // namespace tolvet::dispatch
