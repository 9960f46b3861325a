#include "dispatch/phone.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::Devices&&) { not_available("devices"); }
Json arm(Tolvet&, rpc::PairStart&&) { not_available("pair_start"); }
Json arm(Tolvet&, rpc::RevokeDevice&&) { not_available("revoke_device"); }
Json arm(Tolvet&, rpc::PasskeyReset&&) { not_available("passkey_reset"); }
Json arm(Tolvet&, rpc::PushKey&&) { not_available("push_key"); }
Json arm(Tolvet&, rpc::PushSubscribe&&) { not_available("push_subscribe"); }
Json arm(Tolvet&, rpc::PushUnsubscribe&&) { not_available("push_unsubscribe"); }
Json arm(Tolvet&, rpc::PushTest&&) { not_available("push_test"); }

}  // namespace tolvet::dispatch
