#include "bridge/lobby.hpp"

#include <utility>
#include <vector>

namespace tolvet::bridge {

bool Lobby::evict_oldest() {
  if (waiting_.empty()) return false;
  const std::uint64_t id = *waiting_.begin();
  waiting_.erase(waiting_.begin());
  auto it = closers_.find(id);
  if (it == closers_.end()) return true;
  Closer close = std::move(it->second);
  closers_.erase(it);
  if (close) close();
  return true;
}

bool Lobby::make_room() {
  while (waiting_.size() >= waiting_max_ && evict_oldest()) {
  }
  while (closers_.size() >= open_max_ && evict_oldest()) {
  }
  return closers_.size() < open_max_;
}

std::uint64_t Lobby::enter(Closer close) {
  const std::uint64_t id = ++next_id_;
  if (closed_) {
    if (close) close();
    return id;
  }
  closers_.emplace(id, std::move(close));
  waiting_.insert(id);
  return id;
}

void Lobby::set_closer(std::uint64_t id, Closer close) {
  auto it = closers_.find(id);
  if (it != closers_.end())
    it->second = std::move(close);
  else if (closed_ && close)
    close();
}

void Lobby::settle(std::uint64_t id) { waiting_.erase(id); }

void Lobby::leave(std::uint64_t id) {
  waiting_.erase(id);
  closers_.erase(id);
}

void Lobby::close_all() {
  closed_ = true;
  waiting_.clear();
  std::vector<Closer> all;
  for (auto& [id, close] : closers_) all.push_back(std::move(close));
  closers_.clear();
  for (auto& close : all)
    if (close) close();
}

}  // namespace tolvet::bridge
