/*
 * Checks what a chat shows for stored data: message rows become lists of chat items, tool inputs
 * become one-line summaries, and goods become an earned line. A row either gives a single item
 * from its own text or has its blocks walked, with tool calls and results mapped by tool name.
 * Expected items are compared whole, so order, count and the id built from row and block position
 * matter as much as the text.
 */
#include "store/chat_items.hpp"

#include <gtest/gtest.h>

namespace tolvet {
namespace {

// The default text differs from any text in the blocks below, so an expected "the text" shows that
// the item came from the row itself. The timestamp is the one item() uses, so equality covers the
// time as well.
MessageRow message(std::int64_t id, std::string role, std::string kind, std::vector<Block> blocks,
                   std::optional<std::string> peer = std::nullopt, std::string text = "the text") {
  return MessageRow{id, 1, 1, std::move(role), std::move(kind), std::move(peer), std::move(text), std::move(blocks),
                    "2025-01-01T00:00:00+00:00"};
}

ChatItem item(std::string id, std::string kind, std::optional<std::string> peer, std::string text,
              bool is_error = false) {
  return ChatItem{std::move(id), "2025-01-01T00:00:00+00:00", std::move(kind), std::move(peer), std::move(text),
                  is_error};
}

TEST(ChatItems, WholeMessageKindsIgnoreTheirBlocks) {
  std::vector<Block> blocks{Block::Text{"prepared"}, Block::Image{"/p", "image/jpeg", "p"}};
  struct Case {
    MessageRow m;
    std::vector<ChatItem> want;
  };
  // Row 21 has a peer that its item drops: among these kinds "from" alone passes it on, and row 20
  // shows that even there it may be missing.
  const Case cases[] = {
      {message(17, "user", "human", blocks), {item("17:0", "human", {}, "the text")}},
      {message(18, "user", "system", {}), {item("18:0", "system", {}, "the text")}},
      {message(19, "user", "from", blocks, "bo"), {item("19:0", "from", "bo", "the text")}},
      {message(20, "user", "from", blocks), {item("20:0", "from", {}, "the text")}},
      {message(21, "user", "human", blocks, "bo"), {item("21:0", "human", {}, "the text")}},
      // An assistant message of kind "human" is not a whole-message kind: its blocks are walked.
      {message(22, "assistant", "human", blocks), {item("22:0", "text", {}, "prepared")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m.id);
    EXPECT_EQ(c.m.chat_items(), c.want);
  }
}

// Blank text, opaque and image blocks give no item, so a row with blocks may still yield an empty
// list.
TEST(ChatItems, BlocksGiveItemsIndexedByTheirPosition) {
  // One character past the limit for shown results: a shell result keeps 600 and gains a space and
  // an ellipsis, while an ask result comes back with all 601.
  std::string long_result(601, 'x');
  struct Case {
    const char* name;
    MessageRow m;
    std::vector<ChatItem> want;
  };
  // For an ask, "message" wins over "question". A "to" that is not a string, or a null input,
  // gives the peer "?" and empty text instead of an error. An ask result takes its peer from the
  // block, a shell result uses the tool name.
  const Case cases[] = {
      {"text, shell and a blank text",
       message(5, "assistant", "assistant",
               {Block::Text{"Looking."}, Block::ToolUse{"t1", "shell", Json{{"command", "ls -la"}}},
                Block::Text{" \n\t"}}),
       {item("5:0", "text", {}, "Looking."), item("5:1", "tool", "shell", "ls -la")}},
      {"only opaque and image", message(6, "assistant", "assistant",
                                        {Block::Opaque{"anthropic", Json::object()}, Block::Image{"/p", "x", "p"}}),
       {}},
      {"ask with message and question, send without a string to",
       message(7, "assistant", "assistant",
               {Block::ToolUse{"a", "ask", Json{{"to", "bo"}, {"message", "m"}, {"question", "q"}}},
                Block::ToolUse{"b", "ask", Json{{"to", "bo"}, {"question", "q"}}},
                Block::ToolUse{"c", "send", Json{{"to", 3}}}, Block::ToolUse{"d", "send", Json(nullptr)}}),
       {item("7:0", "to", "bo", "m"), item("7:1", "to", "bo", "q"), item("7:2", "to", "?", ""),
        item("7:3", "to", "?", "")}},
      {"results: ask whole, others clipped", message(8, "user", "tool",
                                                      {Block::ToolResult{"a", "ask", long_result, false, "bo"},
                                                       Block::ToolResult{"b", "shell", long_result, true, {}},
                                                       Block::ToolResult{"c", "shell", "", false, {}},
                                                       Block::ToolResult{"d", "ask", "no", true, {}}}),
       {item("8:0", "from", "bo", long_result), item("8:1", "result", "shell", std::string(600, 'x') + " \u2026", true),
        item("8:2", "result", "shell", ""), item("8:3", "from", {}, "no", true)}},
      {"text kept untrimmed", message(9, "assistant", "assistant", {Block::Text{"  hi  "}}),
       {item("9:0", "text", {}, "  hi  ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m.chat_items(), c.want);
  }
}

TEST(ChatItems, ToolSummaries) {
  struct Case {
    const char* name;
    Json input;
    const char* want;
  };
  const Case cases[] = {
      {"shell", {{"command", "git status"}}, "git status"},
      {"shell", {{"command", 5}}, ""},
      {"petition", {{"text", "may I?"}}, "may I?"},
      {"read_file", {{"path", "a.txt"}}, "a.txt"},
      {"list_files", {{"path", "."}}, "."},
      {"edit_file", {{"path", "a.txt"}}, "a.txt (edit)"},
      {"edit_file", Json::object(), " (edit)"},
      {"write_file", {{"path", "a.txt"}, {"content", "h\u00e9llo"}}, "a.txt (5 chars)"},
      {"write_file", {{"path", "a.txt"}}, "a.txt (0 chars)"},
      {"web_fetch", {{"url", "https://example.org"}}, "https://example.org"},
      {"bookkeeper", {{"question", "how much?"}}, "how much?"},
      {"hire_agent", {{"name", "bo"}, {"role", "baker"}}, "bo: baker"},
      {"propose_agent", {{"name", "bo"}}, "bo: "},
      {"notes_write", {{"body", "\u00e9\u00e9\u00e9\u00e9\u00e9"}}, "5 chars"},
      {"library_file", {{"title", "Bread"}}, "Bread"},
      {"library_read", {{"id", 12}}, "12"},
      {"library_read", {{"id", "12"}}, "\"12\""},
      {"library_read", Json::object(), "null"},
      {"library_search", {{"query", "flour"}}, "flour"},
      {"dance", {{"a", 1}}, "{\"a\":1}"},
      {"dance", {{"b", 2}, {"a", 1}}, "{\"a\":1,\"b\":2}"},
      {"Shell", {{"command", "ls"}}, "{\"command\":\"ls\"}"},
      {"shell", "ls", ""},
      {"dance", nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input.dump());
    EXPECT_EQ(model::tool_summary(c.name, c.input), c.want);
  }
  // The summary is never cut.
  std::string long_command(2000, 'a');
  // Far longer than the 600 characters at which results are clipped, so a limit shared with them
  // would show here.
  EXPECT_EQ(model::tool_summary("shell", {{"command", long_command}}), long_command);
}

TEST(ChatItems, EarnedItems) {
  struct Case {
    std::map<std::string, std::int64_t> goods;
    const char* want;
  };
  // Goods appear in the key order of the map, and labels have no singular form, as "1 eggs" shows.
  // An empty map still gives an item, with empty text.
  const Case cases[] = {
      {{{"lumber", 3}, {"stone", 2}}, "3 logs \u00b7 2 stone"},
      {{{"cut_stone", 1}, {"smoked_fish", 4}, {"seed_grain", 2}}, "1 cut stone \u00b7 2 seeds \u00b7 4 smoked fish"},
      {{{"stardust", 2}, {"egg", 1}}, "1 eggs \u00b7 2 stardust"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ChatItem got = model::earned_item(41, c.goods, "2025-01-02T00:00:00+00:00");
    EXPECT_EQ(got, (ChatItem{"earned:41", "2025-01-02T00:00:00+00:00", "earned", std::nullopt, c.want, false}));
  }
}

TEST(ChatItems, JsonWritesEveryMember) {
  ChatItem c{"3:1", "t", "tool", std::nullopt, "ls", false};
  // OJson keeps the order of declaration while Json sorts its keys, so the same item has two
  // spellings. A missing peer is written as null, not left out.
  EXPECT_EQ(json::dump(OJson(c)), R"({"id":"3:1","at":"t","kind":"tool","peer":null,"text":"ls","is_error":false})");
  c.peer = "shell";
  EXPECT_EQ(json::dump(Json(c)), R"({"at":"t","id":"3:1","is_error":false,"kind":"tool","peer":"shell","text":"ls"})");
}

}  // namespace
}  // namespace tolvet
