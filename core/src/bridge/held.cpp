/*
 * Counts bytes with atomics alone, without a lock. A `Hold` takes bytes through its connection's
 * `Held`, which checks the bound and passes the change on to the shared `HeldTotals`; destroying
 * or shrinking the `Hold` gives them back.
 */
#include "bridge/held.hpp"

#include <utility>

namespace tolvet::bridge {

namespace {

void raise(std::atomic<std::size_t>& peak, std::size_t value) {
  std::size_t seen = peak.load();
  // A failed exchange reloads `seen`, so the loop also ends when another thread has set a higher
  // peak.
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

HeldTotals::HeldTotals(std::size_t burst, std::function<void()> after_burst)
    : burst_(burst), after_burst_(std::move(after_burst)) {}

HeldFigures HeldTotals::figures() const { return {now_.load(), peak_.load(), peak_connection_.load()}; }

void HeldTotals::took(std::size_t n, std::size_t connection_now) {
  raise(peak_, now_ += n);
  raise(peak_connection_, connection_now);
}

void HeldTotals::gave(std::size_t n) { now_ -= n; }

Held::Held(std::size_t bound, std::shared_ptr<HeldTotals> totals) : bound_(bound), totals_(std::move(totals)) {}

bool Held::take(std::size_t n) {
  std::size_t seen = now_.load();
  do {
    // Written without `seen + n`, which could overflow: with a bound of 100 and 70 held, 40 more
    // is refused as 70 > 60. Checked again after each lost exchange.
    if (n > bound_ || seen > bound_ - n) return false;
  } while (!now_.compare_exchange_weak(seen, seen + n));
  raise(peak_, seen + n);
  if (totals_) totals_->took(n, seen + n);
  return true;
}

void Held::give(std::size_t n) {
  if (n == 0) return;
  if (totals_) totals_->gave(n);
  if (now_ -= n) return;
  // The connection holds nothing now: after a burst, its memory is given back.
  const std::size_t peak = peak_.exchange(0);
  if (totals_ && totals_->after_burst_ && peak >= totals_->burst_) totals_->after_burst_();
}

// Zeroing the source keeps its destructor from giving the same bytes back twice.
Hold::Hold(Hold&& other) noexcept : held_(std::move(other.held_)), bytes_(std::exchange(other.bytes_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool Hold::grow(std::size_t n) {
  if (n == 0) return true;
  if (!held_ || !held_->take(n)) return false;
  bytes_ += n;
  return true;
}

void Hold::shrink_to(std::size_t n) {
  if (bytes_ <= n) return;
  held_->give(bytes_ - n);
  bytes_ = n;
}

}  // namespace tolvet::bridge
