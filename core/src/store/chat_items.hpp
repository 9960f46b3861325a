#pragma once

#include "store/block.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet {

// One line of a conversation as the interface shows it.
struct ChatItem {
  std::string id;  // "{message id}:{index}", or "earned:{message id}"
  std::string at;
  std::string kind;  // human, system, from, text, to, tool, result or earned
  std::optional<std::string> peer;
  std::string text;
  bool is_error = false;
  std::optional<std::int64_t> size{};  // when `text` is only the head of a long text: the whole one's bytes
  bool operator==(const ChatItem&) const = default;
};

void to_json(Json& j, const ChatItem& c);
void to_json(OJson& j, const ChatItem& c);

namespace model {

// The one-line summary of a tool call, from the tool's name and its input.
std::string tool_summary(std::string_view name, const Json& input);

// The item that shows the goods recorded after the message `message_id`, e.g. "3 logs · 2 stone".
ChatItem earned_item(std::int64_t message_id, const std::map<std::string, std::int64_t>& goods,
                     std::string_view at);

// The one item that shows a long message by the head of its text (`head.text`, its blocks left
// out), with `size`, the bytes of its whole text, when the head is shorter: as the human's, a peer's
// or a system message, as the agent's text, or as a tool result.
ChatItem clipped_item(const MessageRow& head, std::int64_t size);

}  // namespace model
}  // namespace tolvet
