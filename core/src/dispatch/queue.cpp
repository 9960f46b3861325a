#include "dispatch/queue.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::ResumePaused&&) { return {{"resumed", t.resume_paused(true)}}; }

// Blank items are skipped (the engine queues only what has words), so the answer lists the ids of
// the queued items only, in order: a phone's held list with one blank line still gets through.
Json arm(Tolvet& t, rpc::QueueAdd&& r) {
  std::vector<NewQueueItem> items;
  items.reserve(r.items.size());
  for (auto& item : r.items) items.push_back(NewQueueItem{item.agent_id, std::move(item.text)});
  return {{"ids", t.queue_add(items)}};
}

Json arm(Tolvet& t, rpc::Queue&&) { return Json(t.queue()); }

Json arm(Tolvet& t, rpc::QueueEdit&& r) {
  QueueMove move;
  if (r.last.value_or(false)) {
    move.kind = QueueMove::Kind::last;
  } else if (r.before) {
    move.kind = QueueMove::Kind::before;
    move.before = *r.before;
  }
  t.queue_edit(r.id, r.text, move);
  return Json(t.queue());
}

Json arm(Tolvet& t, rpc::QueueCancel&& r) {
  t.queue_cancel(r.id);
  return Json(t.queue());
}

}  // namespace tolvet::dispatch
