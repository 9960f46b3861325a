#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

namespace tolvet {

// A bounded broadcast channel: every receiver sees every value sent after it subscribed, in order.
// Sending never waits. A receiver that falls more than `capacity` values behind loses the oldest
// ones and is told how many at its next read.
template <typename T>
class Broadcast {
  // Declared first: the receiver below names it.
  struct State {
    explicit State(std::size_t c) : capacity(c) {}
    std::size_t capacity;
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<T> buf;
    std::uint64_t next = 0;  // sequence number of the next value sent
  };

 public:
  struct Lagged {
    std::uint64_t missed;
  };
  using Item = std::variant<T, Lagged>;

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  void send(T value) {
    {
      std::lock_guard lock(state_->mu);
      state_->buf.push_back(std::move(value));
      ++state_->next;
      if (state_->buf.size() > state_->capacity) state_->buf.pop_front();
    }
    state_->cv.notify_all();
  }

  class Receiver {
   public:
    // The next item, waiting until one comes or `stop` is requested (then nullopt).
    std::optional<Item> recv(std::stop_token stop = {}) {
      std::unique_lock lock(state_->mu);
      if (!state_->cv.wait(lock, stop, [&] { return pos_ < state_->next; })) return std::nullopt;
      return take(lock);
    }
    // The next item when one is ready now.
    std::optional<Item> try_recv() {
      std::unique_lock lock(state_->mu);
      if (pos_ >= state_->next) return std::nullopt;
      return take(lock);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t pos) : state_(std::move(s)), pos_(pos) {}

    Item take(std::unique_lock<std::mutex>&) {
      std::uint64_t oldest = state_->next - state_->buf.size();
      if (pos_ < oldest) {
        std::uint64_t missed = oldest - pos_;
        pos_ = oldest;
        return Lagged{missed};
      }
      return state_->buf[pos_++ - oldest];
    }

    std::shared_ptr<State> state_;
    std::uint64_t pos_;
  };

  Receiver subscribe() {
    std::lock_guard lock(state_->mu);
    return Receiver(state_, state_->next);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvet
