#include "dispatch/queue.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::ResumePaused&&) { not_available("resume_paused"); }
Json arm(Tolvet&, rpc::QueueAdd&&) { not_available("queue_add"); }
Json arm(Tolvet&, rpc::Queue&&) { not_available("queue"); }
Json arm(Tolvet&, rpc::QueueEdit&&) { not_available("queue_edit"); }
Json arm(Tolvet&, rpc::QueueCancel&&) { not_available("queue_cancel"); }

}  // namespace tolvet::dispatch
