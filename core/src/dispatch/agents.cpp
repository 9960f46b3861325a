#include "dispatch/agents.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::CreateAgent&&) { not_available("create_agent"); }
Json arm(Tolvet&, rpc::RemoveAgent&&) { not_available("remove_agent"); }
Json arm(Tolvet&, rpc::MergePreview&&) { not_available("merge_preview"); }
Json arm(Tolvet&, rpc::UpdateAgent&&) { not_available("update_agent"); }
Json arm(Tolvet&, rpc::Library&&) { not_available("library"); }
Json arm(Tolvet&, rpc::MergeAgents&&) { not_available("merge_agents"); }
Json arm(Tolvet&, rpc::Notes&&) { not_available("notes"); }
Json arm(Tolvet&, rpc::SetNotes&&) { not_available("set_notes"); }

}  // namespace tolvet::dispatch
