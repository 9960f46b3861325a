#include "engine/store_if_free.hpp"

#include "engine/engine_state.hpp"

namespace tolvet {

StoreIfFree::StoreIfFree(const Tolvet& engine) {
  const auto state = engine.state();
  lock_ = std::unique_lock(state->db_mu, std::try_to_lock);
  if (lock_.owns_lock()) db_ = &state->db;
}

}  // namespace tolvet
