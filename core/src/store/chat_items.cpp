/*
 * Turns stored messages into the items a chat shows and writes those items as JSON. A user message
 * of kind human, system or from becomes a single item from its text; other messages are walked
 * block by block, with tool calls reduced to one line by `tool_summary`. Long messages read by
 * their head alone go through `clipped_item` instead, which has to pick kinds and ids that agree
 * with the full walk.
 */
#include "store/chat_items.hpp"

#include "base/utf8.hpp"
#include "pricing/model.hpp"
#include "store/village_tables.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tolvet {

namespace {

template <typename J>
J item_json(const ChatItem& c) {
  J j = J::object();
  j["id"] = c.id;
  j["at"] = c.at;
  j["kind"] = c.kind;
  j["peer"] = json::opt<J>(c.peer);
  j["text"] = c.text;
  j["is_error"] = c.is_error;
  // The key is left out altogether when `size` is unset, unlike `peer`, whose key is always
  // written.
  if (c.size) j["size"] = *c.size;
  return j;
}

// True when the text holds nothing but white space.
bool blank(std::string_view text) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves `i` past one character and sets `c` negative for malformed bytes, so broken
    // text counts as not blank and is still shown. Empty text never enters the loop and is blank.
    U8_NEXT(text.data(), i, n, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

// The member as text when it is a JSON string.
std::optional<std::string> member_text(const Json& input, const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(name);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string member_or_empty(const Json& input, const char* name) {
  return member_text(input, name).value_or("");
}

}  // namespace

void to_json(Json& j, const ChatItem& c) { j = item_json<Json>(c); }
void to_json(OJson& j, const ChatItem& c) { j = item_json<OJson>(c); }

std::vector<ChatItem> MessageRow::chat_items() const {
  std::vector<ChatItem> items;
  auto add = [&](std::size_t index, std::string kind, std::optional<std::string> peer, std::string text,
                 bool is_error) {
    items.push_back(ChatItem{std::to_string(id) + ":" + std::to_string(index), created_at, std::move(kind),
                             std::move(peer), std::move(text), is_error});
  };
  // Returning here keeps the blocks from showing the same words again. The fixed index 0 gives the
  // id that `clipped_item` also builds.
  if (role == "user" && (kind == "human" || kind == "system" || kind == "from")) {
    add(0, kind, kind == "from" ? peer : std::nullopt, text, false);
    return items;
  }
  // The index is the block's position, not a count of items: if block 0 of message 42 is blank
  // text and block 1 a tool call, the only item is "42:1".
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    if (auto* t = b.as<Block::Text>()) {
      if (!blank(t->text)) add(i, "text", std::nullopt, t->text, false);
    } else if (auto* u = b.as<Block::ToolUse>()) {
      if (u->name == "ask" || u->name == "send") {
        // An empty `message` still counts as present; `question` is read only when `message` is
        // missing or not a string.
        auto said = member_text(u->input, "message");
        if (!said) said = member_text(u->input, "question");
        add(i, "to", member_text(u->input, "to").value_or("?"), said.value_or(""), false);
      } else {
        add(i, "tool", u->name, model::tool_summary(u->name, u->input), false);
      }
    } else if (auto* r = b.as<Block::ToolResult>()) {
      // The result of an ask is the peer's answer, so it is shown in full under the peer's name,
      // while other results are clipped.
      if (r->name == "ask")
        add(i, "from", r->peer, r->content, r->is_error);
      else
        add(i, "result", r->name, model::clip(r->content, 600), r->is_error);
    }
  }
  return items;
}

namespace model {

std::string tool_summary(std::string_view name, const Json& input) {
  auto m = [&](const char* member) { return member_or_empty(input, member); };
  if (name == "shell") return m("command");
  if (name == "petition") return m("text");
  if (name == "read_file" || name == "list_files") return m("path");
  if (name == "edit_file") return m("path") + " (edit)";
  // Counts characters rather than bytes: "é" is two bytes but adds one.
  if (name == "write_file") return m("path") + " (" + std::to_string(utf8::code_points(m("content"))) + " chars)";
  if (name == "web_fetch") return m("url");
  if (name == "bookkeeper") return m("question");
  if (name == "hire_agent" || name == "propose_agent") return m("name") + ": " + m("role");
  if (name == "notes_write") return std::to_string(utf8::code_points(m("body"))) + " chars";
  if (name == "library_file") return m("title");
  if (name == "library_read") {
    const Json* id = nullptr;
    if (input.is_object())
      if (auto it = input.find("id"); it != input.end()) id = &*it;
    // The id is dumped as JSON because it may be a number or a string; a missing one reads "null".
    return id ? json::dump(*id) : "null";
  }
  if (name == "library_search") return m("query");
  return json::dump(input);
}

ChatItem earned_item(std::int64_t message_id, const std::map<std::string, std::int64_t>& goods,
                     std::string_view at) {
  std::string text;
  // The map yields goods in key order, so equal goods always give the same text. A good without a
  // label shows its key.
  for (const auto& [good, amount] : goods) {
    if (!text.empty()) text += " \xC2\xB7 ";
    text += std::to_string(amount) + " " + std::string(village::good_label(good).value_or(good));
  }
  return ChatItem{"earned:" + std::to_string(message_id), std::string(at), "earned", std::nullopt, std::move(text),
                  false};
}

ChatItem clipped_item(const MessageRow& head, std::int64_t size) {
  // The same test as in `MessageRow::chat_items`; the two must change together, or a message would
  // change kind once clipped.
  const bool said = head.role == "user" && (head.kind == "human" || head.kind == "system" || head.kind == "from");
  std::string kind = said ? head.kind : head.role == "assistant" ? "text" : "result";
  std::optional<std::string> peer = head.kind == "from" ? head.peer : std::nullopt;
  std::optional<std::int64_t> whole;
  // A head of 32768 bytes from a text of 600000 sets `size` to 600000; a head as long as the whole
  // leaves it unset.
  if (static_cast<std::int64_t>(head.text.size()) < size) whole = size;
  return ChatItem{std::to_string(head.id) + ":0", head.created_at, std::move(kind), std::move(peer), head.text, false,
                  whole};
}

}  // namespace model
}  // namespace tolvet
