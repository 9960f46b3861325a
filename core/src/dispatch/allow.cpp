#include "dispatch/allow.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::AllowRules&&) { not_available("allow_rules"); }
Json arm(Tolvet&, rpc::AllowRuleRemove&&) { not_available("allow_rule_remove"); }

}  // namespace tolvet::dispatch
