#pragma once

// The human's messages to agents other than the Mayor. A message to the Mayor is a prompt in the
// stores (the village's award for it); one to any other agent earns nothing, but it is counted here
// and in the day's counts, so that the prompts sent count every message.

#include "store/db.hpp"

#include <cstdint>

namespace tolvet::prompts {

// Counts one message of the human to an agent other than the Mayor: today's `prompts` day count
// and the settlement's running count, in one transaction.
void count_elsewhere(Db& db, std::int64_t tolvet_id);

// The settlement's running count of the human's messages to agents other than the Mayor.
std::int64_t elsewhere(Db& db, std::int64_t tolvet_id);

}  // namespace tolvet::prompts
