/*
 * Tries the store's mutex once without waiting, after taking one process-wide turn mutex, and sets
 * the connection only on success.
 */
#include "engine/store_if_free.hpp"

#include "engine/engine_state.hpp"

namespace tolvet {

namespace {

std::mutex& turns() {
  static std::mutex turns;
  return turns;
}

}  // namespace

StoreIfFree::StoreIfFree(const Tolvet& engine) : turn_(turns()) {
  const auto state = engine.state();
  lock_ = std::unique_lock(state->db_mu, std::try_to_lock);
  if (lock_.owns_lock()) db_ = &state->db;
}

}  // namespace tolvet
