#include "dispatch/connectors.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::ConnectorSet&&) { not_available("connector_set"); }
Json arm(Tolvet&, rpc::ConnectorToken&&) { not_available("connector_token"); }
Json arm(Tolvet&, rpc::ConnectorRemove&&) { not_available("connector_remove"); }
Json arm(Tolvet&, rpc::ConnectorSignIn&&) { not_available("connector_sign_in"); }
Json arm(Tolvet&, rpc::ConnectorSignOut&&) { not_available("connector_sign_out"); }
Json arm(Tolvet&, rpc::ConnectorLog&&) { not_available("connector_log"); }
Json arm(Tolvet&, rpc::ConnectorPresets&&) { not_available("connector_presets"); }
Json arm(Tolvet&, rpc::GrantService&&) { not_available("grant_service"); }
Json arm(Tolvet&, rpc::RevokeService&&) { not_available("revoke_service"); }
Json arm(Tolvet&, rpc::PurgeCopies&&) { not_available("purge_copies"); }

}  // namespace tolvet::dispatch
