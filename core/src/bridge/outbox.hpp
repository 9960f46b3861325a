#pragma once

// The outgoing texts of one connection: many producers on any thread (requests, the event pump,
// the ping task), one writer on the I/O thread. Bounded by bytes, so a caller that stops reading
// costs a bounded amount of memory: the texts waiting and the one being sent count together, and a
// text that would take them past the bound (one larger than the bound on its own too) closes the
// queue and calls `overflow` once.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvet::bridge {

// One outgoing text, sent as its parts one after another: a long part kept elsewhere (an answer
// written out once and handed to many callers) goes out without being copied into each text.
struct Frame {
  std::string head;
  std::shared_ptr<const std::string> body;  // none: the text is `head` and `tail` alone
  std::string tail;

  Frame() = default;
  Frame(std::string text) : head(std::move(text)) {}  // NOLINT: a whole text is a frame
  Frame(std::string head, std::shared_ptr<const std::string> body, std::string tail)
      : head(std::move(head)), body(std::move(body)), tail(std::move(tail)) {}

  std::size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
  // The parts joined into one text.
  std::string joined() const { return head + (body ? *body : std::string()) + tail; }
};

class Outbox {
 public:
  // `wake` is called when a text arrives for a writer that waits; `overflow` once, when the bound
  // is passed. Both are called from the producer's thread, outside the queue's lock.
  Outbox(std::size_t max_bytes, std::function<void()> wake, std::function<void()> overflow);

  // Queues a text. False when the queue is closed or finishing, or when this text passed the bound
  // (the queue is then closed and its texts dropped).
  bool push(Frame text);
  // The same, with the writer woken by `wake` instead of the queue's own: for a producer on the
  // writer's thread, which wakes it there without a hand-off.
  bool push(Frame text, const std::function<void()>& wake);

  enum class Next { text, wait, finished, closed };
  // The next text for the writer, which counts toward the bound until the writer asks again (it
  // asks once the text has gone out). When there is none: `closed` (stop at once), `finished`
  // (every queued text went out; end the connection), else `wait`, and the writer is woken by the
  // next push.
  Next pop(Frame& out);

  std::size_t max_bytes() const { return max_bytes_; }
  // The bytes counted toward the bound now.
  std::size_t bytes();

  // Drops every queued text; nothing more is queued. The caller counts as gone.
  void close();
  // Takes no more texts; the writer sends those queued, then ends the connection.
  void finish();
  bool closed();
  // Stops when the queue is closed: the caller has gone (or was cut off), and nothing waiting on
  // the person for it should wait any longer.
  std::stop_token gone() const { return gone_.get_token(); }

  // Requests of this connection handed to workers and not yet answered.
  std::atomic<std::size_t> in_flight{0};

 private:
  std::mutex mu_;
  std::deque<Frame> queue_;
  std::size_t bytes_ = 0;    // the queued texts and the one being sent
  std::size_t sending_ = 0;  // the one being sent
  std::size_t max_bytes_;
  bool closed_ = false;
  bool finishing_ = false;
  bool writer_waits_ = false;
  std::function<void()> wake_;
  std::function<void()> overflow_;
  std::stop_source gone_;
};

}  // namespace tolvet::bridge
