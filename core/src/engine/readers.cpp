#include "engine/readers.hpp"

#include "engine/engine_state.hpp"

#include <utility>

namespace tolvet {

Readers::Readers(std::filesystem::path database, std::size_t most) : pool_(std::make_shared<Pool>()) {
  pool_->database = std::move(database);
  pool_->most = most < 1 ? 1 : most;
  pool_->remote_most = pool_->most / 2 < 1 ? 1 : pool_->most / 2;
}

namespace {
thread_local bool remote_reads = false;
}  // namespace

RemoteReads::RemoteReads() : before_(remote_reads) { remote_reads = true; }
RemoteReads::~RemoteReads() { remote_reads = before_; }
bool RemoteReads::here() { return remote_reads; }

Readers::Lease Readers::take() const {
  const bool remote = RemoteReads::here();
  std::unique_lock lock(pool_->mu);
  ++pool_->waiting;
  pool_->given_back.wait(lock, [&] {
    return (!remote || pool_->remote_lent < pool_->remote_most) && (!pool_->idle.empty() || pool_->open < pool_->most);
  });
  --pool_->waiting;
  if (remote) ++pool_->remote_lent;
  if (!pool_->idle.empty()) {
    std::unique_ptr<Db> db = std::move(pool_->idle.back());
    pool_->idle.pop_back();
    return Lease(pool_, std::move(db), remote);
  }
  // The place is held while the file is opened outside the lock, and given up when that fails.
  ++pool_->open;
  lock.unlock();
  try {
    return Lease(pool_, std::make_unique<Db>(Db::open_reader(pool_->database)), remote);
  } catch (...) {
    lock.lock();
    --pool_->open;
    if (remote) --pool_->remote_lent;
    pool_->given_back.notify_all();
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
    if (remote_) --pool_->remote_lent;
  }
  // Every waiter looks again: a remote caller's may still have to wait where a local one goes on.
  pool_->given_back.notify_all();
}

Readers::Lease reader(const Tolvet& t) { return t.state()->readers.take(); }

}  // namespace tolvet
