#pragma once

// The bytes the bridge holds for one connection's requests, counted against the connection's
// bound: a message's text from its first byte read, while it waits for its turn and a worker, and
// its parsed form while it runs, until it is answered. The bridge's totals (every connection's
// bytes together, the highest they reached, the most one connection held) are kept beside it for
// tests and for giving memory back once a burst is over.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace tolvet::bridge {

// The bridge's figures, every connection together.
struct HeldFigures {
  std::size_t now = 0;             // bytes held for requests now
  std::size_t peak = 0;            // the most held at once
  std::size_t peak_connection = 0; // the most one connection held at once
};

class HeldTotals {
 public:
  // `after_burst` runs on the thread that gave back the last bytes of a connection that had held
  // at least `burst` bytes since its count was last empty: any thread, a network thread included,
  // so it hands the work on.
  HeldTotals(std::size_t burst, std::function<void()> after_burst);
  HeldFigures figures() const;

 private:
  friend class Held;
  void took(std::size_t n, std::size_t connection_now);
  void gave(std::size_t n);

  std::size_t burst_;
  std::function<void()> after_burst_;
  std::atomic<std::size_t> now_{0}, peak_{0}, peak_connection_{0};
};

// One connection's count. Safe from any thread.
class Held {
 public:
  Held(std::size_t bound, std::shared_ptr<HeldTotals> totals);
  // Counts `n` bytes more, unless that would pass the bound: then false, and nothing is counted.
  bool take(std::size_t n);
  void give(std::size_t n);
  std::size_t now() const { return now_.load(); }
  std::size_t bound() const { return bound_; }

 private:
  std::size_t bound_;
  std::shared_ptr<HeldTotals> totals_;
  std::atomic<std::size_t> now_{0};
  std::atomic<std::size_t> peak_{0};  // since the count was last empty
};

// Bytes of one request counted in a connection's count, given back when it goes.
class Hold {
 public:
  Hold() = default;
  explicit Hold(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  ~Hold() { release(); }

  // Counts `n` bytes more for this request; false when that would pass the bound.
  bool grow(std::size_t n);
  // Gives back what it holds beyond `n`.
  void shrink_to(std::size_t n);
  void release() { shrink_to(0); }
  std::size_t bytes() const { return bytes_; }
  const std::shared_ptr<Held>& held() const { return held_; }

 private:
  std::shared_ptr<Held> held_;
  std::size_t bytes_ = 0;
};

}  // namespace tolvet::bridge
