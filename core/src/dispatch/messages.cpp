#include "dispatch/messages.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::Say&&) { not_available("say"); }
Json arm(Tolvet&, rpc::TryAgain&&) { not_available("try_again"); }
Json arm(Tolvet&, rpc::Alternatives&&) { not_available("alternatives"); }
Json arm(Tolvet&, rpc::UseAlternative&&) { not_available("use_alternative"); }
Json arm(Tolvet&, rpc::EditMessage&&) { not_available("edit_message"); }
Json arm(Tolvet&, rpc::SetChatModel&&) { not_available("set_chat_model"); }
Json arm(Tolvet&, rpc::StopTask&&) { not_available("stop_task"); }
Json arm(Tolvet&, rpc::NewChat&&) { not_available("new_chat"); }
Json arm(Tolvet&, rpc::Search&&) { not_available("search"); }
Json arm(Tolvet&, rpc::Chat&&) { not_available("chat"); }
Json arm(Tolvet&, rpc::Archive&&) { not_available("archive"); }
Json arm(Tolvet&, rpc::NewSession&&) { not_available("new_session"); }

}  // namespace tolvet::dispatch
