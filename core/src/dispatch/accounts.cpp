#include "dispatch/accounts.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::AccountSignIn&&) { not_available("account_sign_in"); }
Json arm(Tolvet&, rpc::AccountConnect&&) { not_available("account_connect"); }
Json arm(Tolvet&, rpc::AccountConnectCode&&) { not_available("account_connect_code"); }
Json arm(Tolvet&, rpc::AccountConnectState&&) { not_available("account_connect_state"); }

}  // namespace tolvet::dispatch
