/*
 * Keeps a running count per settlement, stored as a named counter, beside the day's count.
 */
#include "engine/prompts.hpp"

#include "store/time.hpp"

#include <string>

namespace tolvet::prompts {

namespace {

std::string key(std::int64_t tolvet_id) { return "prompts_elsewhere:" + std::to_string(tolvet_id); }

}  // namespace

void count_elsewhere(Db& db, std::int64_t tolvet_id) {
  // The counter is read, raised and written back, so both counts change together or not at all.
  Tx tx(db);
  db.counter_set(key(tolvet_id), db.counter(key(tolvet_id)) + 1);
  db.count_day(tolvet_id, db::today(), {{"prompts", 1}});
  tx.commit();
}

std::int64_t elsewhere(Db& db, std::int64_t tolvet_id) { return db.counter(key(tolvet_id)); }

}  // namespace tolvet::prompts
