#include "bridge/lobby.hpp"

#include <utility>
#include <vector>

namespace tolvet::bridge {

namespace {

void call_all(std::vector<Lobby::Closer>& closing) {
  for (auto& close : closing)
    if (close) close();
}

}  // namespace

bool Lobby::take_oldest(std::vector<Closer>& closing) {
  if (waiting_.empty()) return false;
  const std::uint64_t id = *waiting_.begin();
  waiting_.erase(waiting_.begin());
  auto it = closers_.find(id);
  if (it == closers_.end()) return true;
  closing.push_back(std::move(it->second));
  closers_.erase(it);
  return true;
}

bool Lobby::evict_oldest() {
  std::vector<Closer> closing;
  bool evicted;
  {
    std::lock_guard lock(mu_);
    evicted = take_oldest(closing);
  }
  call_all(closing);
  return evicted;
}

bool Lobby::make_room() {
  std::vector<Closer> closing;
  bool room;
  {
    std::lock_guard lock(mu_);
    while (waiting_.size() >= waiting_max_ && take_oldest(closing)) {
    }
    while (closers_.size() >= open_max_ && take_oldest(closing)) {
    }
    room = closers_.size() < open_max_;
  }
  call_all(closing);
  return room;
}

std::uint64_t Lobby::enter(Closer close) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    if (!closed_) {
      closers_.emplace(id, std::move(close));
      waiting_.insert(id);
      return id;
    }
  }
  if (close) close();
  return id;
}

void Lobby::settle(std::uint64_t id) {
  std::lock_guard lock(mu_);
  waiting_.erase(id);
}

void Lobby::leave(std::uint64_t id) {
  Closer gone;  // released outside the lock
  std::lock_guard lock(mu_);
  waiting_.erase(id);
  if (auto it = closers_.find(id); it != closers_.end()) {
    gone = std::move(it->second);
    closers_.erase(it);
  }
}

void Lobby::close_all() {
  std::vector<Closer> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting_.clear();
    for (auto& [id, close] : closers_) closing.push_back(std::move(close));
    closers_.clear();
  }
  call_all(closing);
}

std::size_t Lobby::open() const {
  std::lock_guard lock(mu_);
  return closers_.size();
}

std::size_t Lobby::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace tolvet::bridge
