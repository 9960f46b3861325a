#include "engine/readers.hpp"

#include "engine/engine_state.hpp"

#include <utility>

namespace tolvet {

Readers::Readers(std::filesystem::path database, std::size_t most) : pool_(std::make_shared<Pool>()) {
  pool_->database = std::move(database);
  pool_->most = most < 1 ? 1 : most;
}

Readers::Lease Readers::take() const {
  std::unique_lock lock(pool_->mu);
  ++pool_->waiting;
  pool_->given_back.wait(lock, [&] { return !pool_->idle.empty() || pool_->open < pool_->most; });
  --pool_->waiting;
  if (!pool_->idle.empty()) {
    std::unique_ptr<Db> db = std::move(pool_->idle.back());
    pool_->idle.pop_back();
    return Lease(pool_, std::move(db));
  }
  // The place is held while the file is opened outside the lock, and given up when that fails.
  ++pool_->open;
  lock.unlock();
  try {
    return Lease(pool_, std::make_unique<Db>(Db::open_reader(pool_->database)));
  } catch (...) {
    lock.lock();
    --pool_->open;
    pool_->given_back.notify_one();
    throw;
  }
}

std::size_t Readers::waiting() const {
  std::lock_guard lock(pool_->mu);
  return pool_->waiting;
}

Readers::Lease::~Lease() {
  if (!pool_ || !db_) return;
  {
    std::lock_guard lock(pool_->mu);
    pool_->idle.push_back(std::move(db_));
  }
  pool_->given_back.notify_one();
}

Readers::Lease reader(const Tolvet& t) { return t.state()->readers.take(); }

}  // namespace tolvet
