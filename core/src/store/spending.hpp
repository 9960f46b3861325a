#pragma once

#include "base/json.hpp"
#include "store/village_records.hpp"

#include <cstdint>
#include <string>

namespace tolvet {

// One line of the day's ledger: an agent's calls to one model today.
struct LedgerRow {
  std::string agent;  // the agent's slug
  std::string model;
  std::int64_t calls = 0;
  std::int64_t tokens = 0;
  double cost = 0;
  bool operator==(const LedgerRow&) const = default;
};

// Goods earned after a turn, shown after the message `after_message` of a session.
struct Earning {
  std::int64_t after_message = 0;
  Goods goods;
  std::string created_at;
  bool operator==(const Earning&) const = default;
};

// {"agent", "model", "calls", "tokens", "cost"}.
template <typename J>
void to_json(J& j, const LedgerRow& r) {
  j = J::object();
  j["agent"] = r.agent;
  j["model"] = r.model;
  j["calls"] = r.calls;
  j["tokens"] = r.tokens;
  j["cost"] = r.cost;
}

}  // namespace tolvet
