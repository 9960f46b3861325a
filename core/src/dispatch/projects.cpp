#include "dispatch/projects.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::Projects&&) { not_available("projects"); }
Json arm(Tolvet&, rpc::CreateProject&&) { not_available("create_project"); }
Json arm(Tolvet&, rpc::ProjectConversations&&) { not_available("project_conversations"); }
Json arm(Tolvet&, rpc::ShareContext&&) { not_available("share_context"); }
Json arm(Tolvet&, rpc::ContextShares&&) { not_available("context_shares"); }
Json arm(Tolvet&, rpc::RevokeContextShare&&) { not_available("revoke_context_share"); }

}  // namespace tolvet::dispatch
