#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

namespace tolvet {

// A bounded broadcast channel: every receiver sees every value sent after it subscribed, in order.
// Sending never waits. The channel holds at most `capacity` values and, when given a measure, at
// most `byte_capacity` bytes of them, or the newest value alone when it is larger (the newest is
// held whatever its size, so a receiver that keeps up misses nothing). A receiver that falls behind what is held loses the
// oldest values and is told how many at its next read.
//
// A receiver is read by a thread that waits in `recv`, or by whoever a watch wakes: a watch calls
// its function after each value sent, so many receivers are served by a few threads without one
// waiting thread each.
template <typename T>
class Broadcast {
  // Declared first: the receiver below names it.
  struct State {
    State(std::size_t c, std::size_t b, std::size_t (*m)(const T&)) : capacity(c), byte_capacity(b), measure(m) {}
    std::size_t capacity;
    std::size_t byte_capacity;
    std::size_t (*measure)(const T&);
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<T> buf;
    std::deque<std::size_t> sizes;  // each held value's measure, in the order of `buf`
    std::size_t held = 0;           // the sum of `sizes`
    std::uint64_t next = 0;  // sequence number of the next value sent
    // Held while the watches are called, so a watch's end waits for its call under way.
    std::mutex watch_mu;
    std::map<std::uint64_t, std::function<void()>> watches;
    std::uint64_t next_watch = 0;
  };

 public:
  struct Lagged {
    std::uint64_t missed;
  };
  using Item = std::variant<T, Lagged>;

  explicit Broadcast(std::size_t capacity) : Broadcast(capacity, 0, nullptr) {}
  // `measure` tells the bytes a value holds; without one the channel is bounded by count alone.
  Broadcast(std::size_t capacity, std::size_t byte_capacity, std::size_t (*measure)(const T&))
      : state_(std::make_shared<State>(capacity, byte_capacity, measure)) {}

  void send(T value) {
    const std::size_t size = state_->measure ? state_->measure(value) : 0;
    {
      std::lock_guard lock(state_->mu);
      State& st = *state_;
      st.buf.push_back(std::move(value));
      st.sizes.push_back(size);
      st.held += size;
      ++st.next;
      while (st.buf.size() > st.capacity || (st.measure && st.held > st.byte_capacity && st.buf.size() > 1)) {
        st.held -= st.sizes.front();
        st.sizes.pop_front();
        st.buf.pop_front();
      }
    }
    state_->cv.notify_all();
    std::lock_guard lock(state_->watch_mu);
    for (auto& [id, wake] : state_->watches) wake();
  }

  // Calls its function after each value sent while it lives. Dropping it (or `end`) waits for a
  // call under way, so the function is never called afterwards.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Watch& operator=(Watch&& o) noexcept {
      if (this != &o) {
        end();
        state_ = std::move(o.state_);
        id_ = o.id_;
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { end(); }
    void end() {
      if (!state_) return;
      std::function<void()> gone;  // released outside the lock
      {
        std::lock_guard lock(state_->watch_mu);
        if (auto it = state_->watches.find(id_); it != state_->watches.end()) {
          gone = std::move(it->second);
          state_->watches.erase(it);
        }
      }
      state_.reset();
    }

   private:
    friend class Broadcast;
    Watch(std::shared_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Watches the values sent from now on: `wake` runs on the sender's thread after each one. It
  // must be quick, must not wait, and must neither send nor end a watch of this channel.
  Watch watch(std::function<void()> wake) {
    std::lock_guard lock(state_->watch_mu);
    const std::uint64_t id = ++state_->next_watch;
    state_->watches.emplace(id, std::move(wake));
    return Watch(state_, id);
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

  // How many values the channel holds now, and their bytes by its measure.
  std::size_t held_count() const {
    std::lock_guard lock(state_->mu);
    return state_->buf.size();
  }
  std::size_t held_bytes() const {
    std::lock_guard lock(state_->mu);
    return state_->held;
  }

  Receiver subscribe() {
    std::lock_guard lock(state_->mu);
    return Receiver(state_, state_->next);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvet
