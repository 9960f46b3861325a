#pragma once

#include "engine/envelope.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvet {

// How a message is stored and shown to the model: the sender's prefix, the text, then the note on a
// line of its own when there is one.
struct Decorated {
  std::optional<std::string> peer;
  std::string kind;  // "human", "from" or "system"
  std::string text;
};
Decorated decorate(const MessageOrigin& origin, std::string_view text, std::string_view note);

// The kind of task a message from this sender opens: "human", "agent" or "system".
std::string_view task_origin_kind(const MessageOrigin& origin);

}  // namespace tolvet
