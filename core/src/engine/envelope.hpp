#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace tolvet {

// Who sent a message to an agent.
struct MessageOrigin {
  enum class Kind { human, agent, system };
  Kind kind = Kind::human;
  std::int64_t id = 0;  // for Kind::agent
  std::string slug;     // for Kind::agent

  static MessageOrigin human() { return {}; }
  static MessageOrigin system() { return {Kind::system, 0, {}}; }
  static MessageOrigin agent(std::int64_t id, std::string slug) { return {Kind::agent, id, std::move(slug)}; }
  bool operator==(const MessageOrigin&) const = default;
};

// The outcome a waiting sender receives: the answer, or the failure text.
struct ReplyResult {
  bool ok = true;
  std::string text;
};

// A one-shot channel for the outcome of one message; the first answer wins, later ones are dropped.
class ReplySlot {
 public:
  ReplySlot() : future_(promise_.get_future()) {}
  void send(ReplyResult r) {
    std::lock_guard lock(mu_);
    if (sent_) return;
    sent_ = true;
    promise_.set_value(std::move(r));
  }
  // Ends the channel without an answer, as when the message is dropped unanswered: a waiter's
  // `get()` throws `std::future_error` (broken promise). Nothing happens after an answer.
  void close() {
    std::lock_guard lock(mu_);
    if (sent_) return;
    sent_ = true;
    promise_.set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
  }
  std::future<ReplyResult>& future() { return future_; }

 private:
  std::mutex mu_;
  bool sent_ = false;
  std::promise<ReplyResult> promise_;
  std::future<ReplyResult> future_;
};

// One message on an agent's queue.
struct Envelope {
  std::shared_ptr<ReplySlot> reply;
  std::optional<std::int64_t> task;
  std::string text;
  std::vector<std::int64_t> chain;
  std::optional<std::string> read_from;
  std::optional<std::string> model;
  MessageOrigin origin;
  std::uint64_t epoch = 0;
  // The stored copy of a message its sender was told was accepted (`inbox`): it leaves the store
  // once the message has been taken up, and is delivered again at the next start until then.
  std::optional<std::int64_t> inbox{};
};

// An agent's queue of envelopes. It has no bound of its own: what each sender may have waiting is
// bounded where the human's messages are accepted (`kWaitingPerSender`), and agents' mail waits on
// the sending agent's turn. Closing it lets the reader take what is queued, then end; a stopped
// reader takes nothing more.
class AgentQueue {
 public:
  // False when the queue is closed.
  bool push(Envelope e) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(e));
    }
    cv_.notify_one();
    return true;
  }
  // The next envelope; nothing once the queue is closed and empty, or `stop` is requested (also
  // when envelopes are still waiting).
  std::optional<Envelope> pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    if (stop.stop_requested() || items_.empty()) return std::nullopt;
    Envelope e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Closes the queue and drops what is still waiting: each dropped envelope's reply channel ends
  // without an answer.
  void drop_waiting() {
    std::deque<Envelope> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    cv_.notify_all();
    for (auto& e : dropped)
      if (e.reply) e.reply->close();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Envelope> items_;
  bool closed_ = false;
};

}  // namespace tolvet
