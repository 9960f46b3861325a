#pragma once

// What the trade panel shows of a settlement's pending trades (the records `Db::trade_pending_pay`
// writes), with the name of the village each is with and when its goods left the stores.

#include "store/village_records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet {

class Db;
class Stmt;

namespace db {

struct ShownTrade {
  PendingTrade trade;
  std::string with;     // the other village's name as the service gave it; empty when unknown
  std::string made_at;  // when the goods left the stores; empty for a record older than the time
};

// The columns of `trade_pending` that make a `PendingTrade`, first in a query's list, and the
// reading of them from the current row.
inline constexpr const char* kPendingColumns = "id, kind, tolvet_id, offer_id, friend, paid, gets, boot, unsure";
PendingTrade pending_from(const Stmt& q);

// A settlement's pending trades, oldest first, in one read.
std::vector<ShownTrade> trades_shown(Db& db, std::int64_t tolvet_id);
// Keeps the name the service gave the village a pending trade is with.
void trade_pending_name(Db& db, std::int64_t id, std::string_view name);

}  // namespace db
}  // namespace tolvet
