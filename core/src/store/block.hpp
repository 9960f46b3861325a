#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Message content: the ordered blocks a message holds, as stored and as models see them.
namespace tolvet {

class Stmt;
struct ChatItem;

// One piece of message content. In JSON an object tagged by "type": "text", "tool_use",
// "tool_result", "opaque" or "image".
struct Block {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // A model's request to run a tool.
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;
    bool operator==(const ToolUse&) const = default;
  };
  // The answer to one tool use; `peer` names the other agent of a mail tool.
  struct ToolResult {
    std::string tool_use_id;
    std::string name;
    std::string content;
    bool is_error = false;
    std::optional<std::string> peer;
    bool operator==(const ToolResult&) const = default;
  };
  // A provider's own block, passed back unchanged to that provider only.
  struct Opaque {
    std::string provider;
    Json raw;
    bool operator==(const Opaque&) const = default;
  };
  // A picture or scanned document shown to a model.
  struct Image {
    std::string path;
    std::string media_type;
    std::string name;
    bool operator==(const Image&) const = default;
  };

  using Variant = std::variant<Text, ToolUse, ToolResult, Opaque, Image>;

  Block(Text b) : v(std::move(b)) {}        // NOLINT: a block is any of its variants
  Block(ToolUse b) : v(std::move(b)) {}     // NOLINT
  Block(ToolResult b) : v(std::move(b)) {}  // NOLINT
  Block(Opaque b) : v(std::move(b)) {}      // NOLINT
  Block(Image b) : v(std::move(b)) {}       // NOLINT

  // The variant's "type" tag.
  std::string_view type() const;
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&v);
  }
  bool operator==(const Block&) const = default;

  Variant v;
};

// A block as its JSON object: "type" first, then every member in order ("peer" null when absent).
void to_json(Json& j, const Block& b);
void to_json(OJson& j, const Block& b);

// The stored form of a block list: compact JSON text, [] when empty.
std::string blocks_to_text(const std::vector<Block>& blocks);
// Reads a stored block list. "type" may stand anywhere in an object and other members are ignored;
// a missing, repeated or non-text "type", an unknown variant, a missing or repeated member, a
// member of the wrong type or anything after the array fails the whole list.
std::vector<Block> blocks_from_text(std::string_view text);
// The same rules on a list already parsed (a repeated member can no longer be seen there).
std::vector<Block> blocks_from_json(const Json& list);

// One row of `messages`.
struct MessageRow {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::int64_t agent_id = 0;
  std::string role;  // "user" or "assistant"
  std::string kind;  // "human", "from", "system", "tool" or "assistant"
  std::optional<std::string> peer;
  std::string text;
  std::vector<Block> blocks;
  std::string created_at;

  // The display items of this message (defined with the chat items).
  std::vector<ChatItem> chat_items() const;
  bool operator==(const MessageRow&) const = default;
};

namespace db {
// Reads a row selecting every column of `messages`; a block list that cannot be read gives no blocks.
MessageRow message_from(const Stmt& row);
// The columns of `messages` in the order `message_at` reads them.
inline constexpr const char* kMessageColumns = "id, session_id, agent_id, role, kind, peer, text, blocks, created_at";
// Reads a row selecting `kMessageColumns` in that order, by column index; otherwise as `message_from`.
MessageRow message_at(const Stmt& row);
}  // namespace db

}  // namespace tolvet
