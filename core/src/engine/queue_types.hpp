#pragma once

// Records of the message queue: messages the human wants sent to agents one after another.

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvet {

// One message to queue; no agent means the Mayor of the current settlement.
struct NewQueueItem {
  std::optional<std::int64_t> agent_id;
  std::string text;
};

// One queued message as shown.
struct QueueItem {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string text;
  std::string status;  // "waiting", "running", "done", "failed" or "cancelled"
  std::optional<std::string> answer;
  std::string created_at;
  bool operator==(const QueueItem&) const = default;
};
// {"id","agent_id","text","status","answer","created_at"}.
void to_json(Json& j, const QueueItem& item);

// Where an edited item goes: nowhere, to the end, or in front of another waiting item.
struct QueueMove {
  enum class Kind { none, last, before };
  Kind kind = Kind::none;
  std::int64_t before = 0;
};

}  // namespace tolvet
