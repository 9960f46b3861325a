#include "dispatch/service.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::ServiceStatus&&) { not_available("service_status"); }
Json arm(Tolvet&, rpc::ServiceInstall&&) { not_available("service_install"); }
Json arm(Tolvet&, rpc::ServiceUninstall&&) { not_available("service_uninstall"); }
Json arm(Tolvet&, rpc::Diagnostics&&) { not_available("diagnostics"); }

}  // namespace tolvet::dispatch
