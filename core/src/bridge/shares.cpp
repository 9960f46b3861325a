/*
 * Divides the worker threads between callers by stacking lanes: a remote caller's lane is made on
 * the lane of all remote callers, which is made on the worker pool, so its jobs count against both
 * bounds. The local share has no such lanes and goes to the pools directly. Slow remote requests
 * also need a place in two quotas, the caller's and the common one.
 */
#include "bridge/shares.hpp"

#include <algorithm>
#include <utility>

namespace tolvet::bridge {

// One taken place, given back on destruction; a copy would give it back twice.
struct Quota::Token {
  std::shared_ptr<Quota> quota;
  explicit Token(std::shared_ptr<Quota> q) : quota(std::move(q)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    std::lock_guard lock(quota->mu_);
    --quota->held_;
  }
};

std::shared_ptr<void> Quota::take() {
  {
    std::lock_guard lock(mu_);
    if (held_ >= most_) return nullptr;
    ++held_;
  }
  // The count went up before the token existed, and a token that was never built gives nothing
  // back, so a failed allocation has to undo it here.
  try {
    return std::make_shared<Token>(shared_from_this());
  } catch (...) {
    std::lock_guard lock(mu_);
    --held_;
    throw;
  }
}

std::size_t Quota::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::shared_ptr<Lane> Share::lane(std::size_t most) const {
  return quick_share_ ? Lane::make(quick_share_, most) : Lane::make(quick_, most);
}

bool Share::run_slow(std::function<void()> job, const void* owner) const {
  if (!slow_share_) return slow_->run_unless_backed_up(std::move(job), slow_waiting_, owner);
  // The places are held until the job has run, or until it is dropped unrun.
  auto mine = places_->take();
  if (!mine) return false;
  // When the common places are full, returning frees the caller's own place through `mine`.
  auto all = remote_places_->take();
  if (!all) return false;
  slow_share_->run([job = std::move(job), mine = std::move(mine), all = std::move(all)](Lane::Place) { job(); },
                   owner);
  return true;
}

void Share::drop_slow(const void* owner) const {
  if (slow_share_)
    slow_share_->drop(owner);
  else
    slow_->drop(owner);
}

Shares::Shares(std::shared_ptr<Workers> quick, std::shared_ptr<Workers> slow, Sizes sizes)
    : sizes_(sizes), quick_(std::move(quick)), slow_(std::move(slow)) {
  remote_quick_ = Lane::make(quick_, sizes_.remote.workers);
  remote_slow_ = Lane::make(slow_, sizes_.remote.slow_workers);
  signing_ = Lane::make(remote_quick_, sizes_.phone.workers);
  remote_places_ = std::make_shared<Quota>(sizes_.remote.slow_places);
  auto local = std::make_shared<Share>();
  local->quick_ = quick_;
  local->slow_ = slow_;
  local->slow_waiting_ = sizes_.slow_waiting;
  local_ = std::move(local);
}

std::shared_ptr<const Share> Shares::remote(std::int64_t who) {
  auto share = std::make_shared<Share>();
  share->quick_ = quick_;
  share->slow_ = slow_;
  share->slow_waiting_ = sizes_.slow_waiting;
  share->remote_places_ = remote_places_;
  std::lock_guard lock(mu_);
  // Shares no connection or request holds any more are forgotten.
  std::erase_if(kept_, [](const auto& entry) {
    const Kept& k = entry.second;
    // All three must be gone: a queued slow job holds a place, and the place its Quota, so a phone
    // that reconnects meanwhile finds its old count instead of a fresh one.
    return k.quick.expired() && k.slow.expired() && k.places.expired();
  });
  Kept& k = kept_[who];
  share->quick_share_ = k.quick.lock();
  if (!share->quick_share_) k.quick = share->quick_share_ = Lane::make(remote_quick_, sizes_.phone.workers);
  share->slow_share_ = k.slow.lock();
  if (!share->slow_share_) k.slow = share->slow_share_ = Lane::make(remote_slow_, sizes_.phone.slow_workers);
  share->places_ = k.places.lock();
  if (!share->places_) k.places = share->places_ = std::make_shared<Quota>(sizes_.phone.slow_places);
  return share;
}

}  // namespace tolvet::bridge
