// The message queue: messages the human wants sent to agents one after another. One runner task
// delivers each waiting item and waits for its answer before it takes the next.
#include "base/error.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "store/time.hpp"

#include <algorithm>
#include <cstdio>

namespace tolvet {

void to_json(Json& j, const QueueItem& item) {
  j = Json{{"id", item.id},         {"agent_id", item.agent_id},
           {"text", item.text},     {"status", item.status},
           {"answer", json::opt(item.answer)}, {"created_at", item.created_at}};
}

namespace {

constexpr auto kSlice = std::chrono::milliseconds(200);

struct Next {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string text;
};

// Takes the first waiting item and marks it running, both under one hold of the store, so an edit
// or a cancel never lands between the two.
std::optional<Next> take_next(const Tolvet& t) {
  try {
    auto g = t.db();
    Tx tx(*g);
    auto s = g->prepare("SELECT id, agent_id, text FROM queue WHERE status='waiting' ORDER BY position LIMIT 1");
    if (!s.step()) return std::nullopt;
    Next next{s.int64(0), s.int64(1), s.text(2)};
    g->run("UPDATE queue SET status='running' WHERE id=?", next.id);
    tx.commit();
    return next;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "queue: the next message could not be read: %s\n", e.what());
    return std::nullopt;
  }
}

bool any_waiting(const Tolvet& t) {
  try {
    return t.db()->one<std::int64_t>("SELECT 1 FROM queue WHERE status='waiting' LIMIT 1").has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// Waits for the item's answer until the queue's wait runs out or the engine shuts down; the
// status and answer to store, or nothing when the engine is going away.
std::optional<std::pair<std::string, std::string>> outcome(const Tolvet& t, ReplySlot& slot, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + t.queue_wait();
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return std::pair<std::string, std::string>{"failed", "it took too long; the queue moved on"};
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, kSlice);
    if (slot.future().wait_for(slice) == std::future_status::ready) break;
    if (stop.stop_requested()) return std::nullopt;
  }
  try {
    ReplyResult r = slot.future().get();
    return std::pair<std::string, std::string>{r.ok ? "done" : "failed", std::move(r.text)};
  } catch (const std::future_error&) {
    return std::pair<std::string, std::string>{"failed", "the agent dropped it"};
  }
}

void run_queue(Tolvet t, std::stop_token stop) {
  auto& flag = t.state()->queue_running;
  while (!stop.stop_requested()) {
    std::optional<Next> next = take_next(t);
    if (!next) {
      flag.store(false);
      // A message queued while the flag was still set would otherwise wait for the next one.
      if (any_waiting(t) && !flag.exchange(true)) continue;
      return;
    }
    t.emit(ev::Roads{});
    auto slot = std::make_shared<ReplySlot>();
    Envelope e;
    e.reply = slot;
    e.text = next->text;
    e.origin = MessageOrigin::human();
    e.epoch = t.epoch();
    t.deliver(next->agent_id, std::move(e));
    auto result = outcome(t, *slot, stop);
    if (!result) break;  // shutting down: the item stays running and is failed at the next start
    try {
      t.db()->run("UPDATE queue SET status=?, answer=?, done_at=? WHERE id=?", result->first, result->second,
                  db::now(), next->id);
    } catch (const std::exception& err) {
      std::fprintf(stderr, "queue: the outcome of message %lld was not stored: %s\n",
                   static_cast<long long>(next->id), err.what());
    }
    t.emit(ev::Roads{});
  }
  flag.store(false);
}

// Gives every item its rank as its position (1, 2, ...), keeping their order.
void renumber(Db& g) {
  std::vector<std::int64_t> ids;
  auto s = g.prepare("SELECT id FROM queue ORDER BY position, id");
  while (s.step()) ids.push_back(s.int64(0));
  for (std::size_t i = 0; i < ids.size(); ++i)
    g.run("UPDATE queue SET position=? WHERE id=?", static_cast<double>(i + 1), ids[i]);
}

}  // namespace

std::chrono::milliseconds Tolvet::queue_wait() const { return s_->options.queue_wait; }

std::vector<std::int64_t> Tolvet::queue_add(const std::vector<NewQueueItem>& items) {
  const std::int64_t town = current_tolvet();
  std::vector<std::int64_t> ids;
  {
    auto g = db();
    const std::int64_t mayor = g->mayor(town).id;
    double position = g->one<double>("SELECT COALESCE(MAX(position), 0) FROM queue").value_or(0.0);
    for (const NewQueueItem& item : items) {
      const std::string text(text::trim(item.text));
      if (text.empty()) continue;
      position += 1;
      g->run("INSERT INTO queue(agent_id, text, position, status, created_at) VALUES(?,?,?,'waiting',?)",
             item.agent_id.value_or(mayor), text, position, db::now());
      ids.push_back(g->last_insert_id());
    }
  }
  queue_run();
  return ids;
}

std::vector<QueueItem> Tolvet::queue() {
  auto g = db();
  auto s = g->prepare(
      "SELECT id, agent_id, text, status, answer, created_at FROM queue "
      "WHERE status IN ('waiting','running') OR id IN (SELECT id FROM queue WHERE status NOT IN "
      "('waiting','running') ORDER BY id DESC LIMIT 10) "
      "ORDER BY CASE WHEN status IN ('waiting','running') THEN 1 ELSE 0 END, position");
  std::vector<QueueItem> out;
  while (s.step())
    out.push_back(QueueItem{s.int64(0), s.int64(1), s.text(2), s.text(3), s.opt_text(4), s.text(5)});
  return out;
}

void Tolvet::queue_edit(std::int64_t id, const std::optional<std::string>& text, QueueMove move) {
  auto g = db();
  const auto status = g->one<std::string>("SELECT status FROM queue WHERE id=?", id);
  if (!status || *status != "waiting") throw Error("only a message that hasn't started can be changed");
  if (text) {
    const std::string trimmed(text::trim(*text));
    if (trimmed.empty()) throw Error("a queued message can't be empty");
    g->run("UPDATE queue SET text=? WHERE id=?", trimmed, id);
  }
  if (move.kind == QueueMove::Kind::none) return;
  if (move.kind == QueueMove::Kind::last) {
    const double end = g->one<double>("SELECT COALESCE(MAX(position), 0) + 1 FROM queue").value_or(1.0);
    g->run("UPDATE queue SET position=? WHERE id=?", end, id);
    return;
  }
  auto midpoint = [&](double& at) {
    const auto before = g->one<double>("SELECT position FROM queue WHERE id=? AND status='waiting'", move.before);
    if (!before) throw Error("that message isn't waiting");
    const double lower =
        g->one<double>("SELECT COALESCE(MAX(position), 0) FROM queue WHERE position < ? AND id<>?", *before, id)
            .value_or(0.0);
    at = (*before + lower) * 0.5;
    return at != *before && at != lower;
  };
  double at = 0;
  if (!midpoint(at)) {
    // The gap is too narrow to split: every item gets its rank, then the midpoint is taken again.
    Tx tx(*g);
    renumber(*g);
    midpoint(at);
    g->run("UPDATE queue SET position=? WHERE id=?", at, id);
    tx.commit();
    return;
  }
  g->run("UPDATE queue SET position=? WHERE id=?", at, id);
}

void Tolvet::queue_cancel(std::int64_t id) {
  auto g = db();
  g->run("UPDATE queue SET status='cancelled', done_at=? WHERE id=? AND status='waiting'", db::now(), id);
  if (g->changes() == 0) throw Error("only a message that hasn't started can be cancelled");
}

void Tolvet::queue_run() {
  if (s_->queue_running.exchange(true)) return;
  std::lock_guard lock(s_->queue_mu);
  // A runner that cleared the flag is on its way out.
  if (s_->queue_runner.joinable()) s_->queue_runner.join();
  Tolvet self = *this;
  s_->queue_runner = std::jthread([self](std::stop_token stop) { run_queue(self, stop); });
}

}  // namespace tolvet
