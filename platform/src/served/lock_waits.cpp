#include "served/lock_waits.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tolvet::platform::serving {

namespace {

// Whether a lock's answer says only that another holds it now.
bool held_elsewhere(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EACCES || e == EINTR; }

}  // namespace

bool LockWaits::wait(fuse_req_t req, std::function<int()> attempt) {
  {
    std::lock_guard g(lock_);
    if (stop_ || waits_.size() >= most_) return false;
    waits_.push_back({req, std::move(attempt)});
    ++registering_;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  // Asked for before the thread may answer (and the call be gone): called at once where the run was
  // interrupted already, which the wait then keeps.
  fuse_req_interrupt_func(req, &LockWaits::interrupted, this);
  {
    std::lock_guard g(lock_);
    for (Wait& w : waits_)
      if (w.req == req) w.ready = true;
    --registering_;
    poked_ = true;
  }
  wake_.notify_all();
  return true;
}

void LockWaits::interrupted(fuse_req_t req, void* self) {
  auto* w = static_cast<LockWaits*>(self);
  {
    std::lock_guard g(w->lock_);
    for (Wait& at : w->waits_)
      if (at.req == req) at.interrupted = true;
    w->poked_ = true;
  }
  w->wake_.notify_all();
}

void LockWaits::end_all() {
  std::vector<Wait> ended;
  {
    // None is answered while its interrupt is still being asked for.
    std::unique_lock g(lock_);
    wake_.wait(g, [&] { return registering_ == 0; });
    ended.swap(waits_);
  }
  for (Wait& w : ended) fuse_reply_err(w.req, EINTR);
}

void LockWaits::stop() {
  {
    std::lock_guard g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  end_all();
}

std::size_t LockWaits::waiting() const {
  std::lock_guard g(lock_);
  return waits_.size();
}

void LockWaits::work() {
  using namespace std::chrono_literals;
  // Tried again soon after a wait begins, then less often while nothing is let go.
  auto pause = 1ms;
  std::unique_lock g(lock_);
  while (!stop_) {
    std::vector<std::pair<fuse_req_t, int>> answers;
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (!it->ready) {
        ++it;
        continue;
      }
      int e = it->interrupted ? EINTR : it->attempt();
      if (!it->interrupted && e != 0 && held_elsewhere(e)) {
        ++it;
        continue;
      }
      answers.emplace_back(it->req, e);
      it = waits_.erase(it);
    }
    if (!answers.empty()) {
      g.unlock();
      for (const auto& [req, e] : answers) {
        if (e == 0 && taken_) taken_(req);
        else fuse_reply_err(req, e);
      }
      g.lock();
      pause = 1ms;
      continue;
    }
    if (waits_.empty()) {
      wake_.wait(g, [&] { return stop_ || poked_; });
      pause = 1ms;
    } else if (wake_.wait_for(g, pause, [&] { return stop_ || poked_; })) {
      pause = 1ms;
    } else {
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    poked_ = false;
  }
}

}  // namespace tolvet::platform::serving
