/*
 * Passes texts from many producers to one writer under a byte bound. pop marks the writer as
 * waiting when the queue is empty, and the next push or finish clears that mark and wakes it, so
 * one wait gets one wake. Callbacks and the stop request run after the lock is released.
 */
#include "bridge/outbox.hpp"

namespace tolvet::bridge {

Outbox::Outbox(std::size_t max_bytes, std::function<void()> wake, std::function<void()> overflow)
    : max_bytes_(max_bytes), wake_(std::move(wake)), overflow_(std::move(overflow)) {}

bool Outbox::push(Frame text) { return push(std::move(text), wake_); }

bool Outbox::push(Frame text, const std::function<void()>& waker) {
  bool wake = false;
  bool overflowed = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || finishing_) return false;
    // Reaching the bound exactly is allowed. With a bound of 100, 60 being sent and 30 queued, a
    // text of 20 makes 110 and closes the queue.
    if (bytes_ + text.size() > max_bytes_) {
      closed_ = true;
      overflowed = true;
      writer_waits_ = false;
      queue_.clear();
      bytes_ = 0;
      sending_ = 0;
    } else {
      bytes_ += text.size();
      queue_.push_back(std::move(text));
      wake = writer_waits_;
      writer_waits_ = false;
    }
  }
  if (overflowed) {
    gone_.request_stop();
    if (overflow_) overflow_();
    return false;
  }
  if (wake && waker) waker();
  return true;
}

Outbox::Next Outbox::pop(Frame& out) {
  std::lock_guard lock(mu_);
  if (closed_) return Next::closed;
  // The writer asks again once the text it had went out.
  bytes_ -= sending_;
  sending_ = 0;
  if (queue_.empty()) {
    if (finishing_) return Next::finished;
    writer_waits_ = true;
    return Next::wait;
  }
  out = std::move(queue_.front());
  queue_.pop_front();
  // These bytes stay in bytes_ until the next pop subtracts them, since the text still takes
  // memory while it is sent.
  sending_ = out.size();
  return Next::text;
}

std::size_t Outbox::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

void Outbox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    writer_waits_ = false;
    queue_.clear();
    bytes_ = 0;
    sending_ = 0;
  }
  // Outside the lock: what waits on the caller's behalf is told at once, on this thread.
  gone_.request_stop();
}

void Outbox::finish() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || finishing_) return;
    finishing_ = true;
    wake = writer_waits_;
    writer_waits_ = false;
  }
  // A writer already waiting would otherwise never call pop again to learn that the queue is
  // finished.
  if (wake) wake_();
}

bool Outbox::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tolvet::bridge
