#include "dispatch/queue.hpp"

#include "base/text.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::ResumePaused&&) { return {{"resumed", t.resume_paused(true)}}; }

// Every item is checked before anything is queued, so the answer's ids stand one for one beside the
// items the page sent.
Json arm(Tolvet& t, rpc::QueueAdd&& r) {
  std::vector<NewQueueItem> items;
  items.reserve(r.items.size());
  for (auto& item : r.items) {
    if (text::trim(item.text).empty()) throw Error("a queued message can't be empty");
    items.push_back(NewQueueItem{item.agent_id, std::move(item.text)});
  }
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
