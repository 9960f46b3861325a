#include "dispatch/settings.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::SaveSettings&&) { not_available("save_settings"); }
Json arm(Tolvet&, rpc::SetKey&&) { not_available("set_key"); }
Json arm(Tolvet&, rpc::AgentKey&&) { not_available("agent_key"); }

}  // namespace tolvet::dispatch
